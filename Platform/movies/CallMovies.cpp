#include "CallMovies.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QXmlStreamReader>

#include "CallMediaEngine.h"
#include "CallRecord.h"
#include "DMProgramma.h"

namespace {

// The value of one attribute of the record's first element; empty when missing.
QString FirstElementAttribute(const QString &Xml, const QString &Name)
{
    QXmlStreamReader x(Xml);
    while (!x.atEnd() && !x.isStartElement())
        x.readNext();
    return x.isStartElement() ? x.attributes().value(Name).toString() : QString();
}

// The call window that hosts the movie (the nearest of its hosts that names a party of a call,
// PeerId and PeerAlias); none when it runs elsewhere.
QObject *HostingCallWindow(const TMovie &Movie)
{
    for (QObject *o = Movie.Host(); o; o = o->parent())
        if (o->metaObject()->indexOfProperty("PeerId") >= 0 && o->metaObject()->indexOfProperty("PeerAlias") >= 0)
            return o;
    return nullptr;
}

// The other party's display name as the call window that hosts the movie knows it, when that
// is the party of the call record; empty otherwise.
QString PeerNameFor(const TMovie &Movie, const QString &CallRecord)
{
    const int peer = FirstElementAttribute(CallRecord, QStringLiteral("peer_user_id")).toInt();
    const QObject *call = HostingCallWindow(Movie);
    if (!call || peer <= 0 || call->property("PeerId").toInt() != peer)
        return QString();
    return call->property("PeerAlias").toString();
}

} // namespace

// The call's pictures: the peer's, scaled with its proportions kept, the user's own small in
// the lower right corner; the peer's name while no picture of the peer came for 2 s.
class TAVCallView : public QWidget
{
public:
    static constexpr int NoPictureMs = 2000;

    TAVCallView(TAVCallEngine *Engine, QWidget *Parent) : QWidget(Parent), FEngine(Engine)
    {
        setMinimumSize(64, 48);
        // Painted again when the peer's last picture grows too old, as no new one may come.
        FStale = new QTimer(this);
        FStale->setSingleShot(true);
        connect(FStale, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    }
    QString PeerName;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        if (!FEngine->IsRunning())
            return;
        const QImage remote = FEngine->RemotePicture();
        const qint64 age = FEngine->RemotePictureAgeMs();
        if (!remote.isNull() && age >= 0 && age < NoPictureMs) {
            const QSize size = remote.size().scaled(this->size(), Qt::KeepAspectRatio);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size), remote);
            FStale->start(int(NoPictureMs - age) + 1);
        } else if (!PeerName.isEmpty()) {
            p.setPen(Qt::white);
            QFont f = font();
            f.setPointSizeF(f.pointSizeF() * 1.6);
            p.setFont(f);
            p.drawText(rect(), Qt::AlignCenter | Qt::TextWordWrap, PeerName);
        }
        const QImage local = FEngine->LocalPicture();
        if (!local.isNull()) {
            const QSize size = local.size().scaled(QSize(width() / 4, height() / 4), Qt::KeepAspectRatio);
            const QRect corner(width() - size.width() - 6, height() - size.height() - 6, size.width(), size.height());
            p.drawImage(corner, local);
            p.setPen(QColor(0xc0, 0xc0, 0xc0));
            p.drawRect(corner.adjusted(-1, -1, 0, 0));
        }
    }

private:
    TAVCallEngine *FEngine;
    QTimer *FStale;
};

// ---- the call movie ----

TAVCallMovie::TAVCallMovie()
{
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0x20, 0x20, 0x28));
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);

    FEngine = new TAVCallEngine(this);
    FPages = new QStackedWidget(this);
    auto *call = new QWidget(FPages);
    FView = new TAVCallView(FEngine, call);
    FState = new QLabel(call);
    // The other party's name is the user's text: shown as it is, never read as markup.
    FState->setTextFormat(Qt::PlainText);
    FState->setAlignment(Qt::AlignCenter);
    FState->setWordWrap(true);
    FDevices = new QLabel(call);
    FDevices->setTextFormat(Qt::PlainText);
    FDevices->setAlignment(Qt::AlignCenter);
    FDevices->setWordWrap(true);
    // What is missing can take several lines at the docked window's width: in a smaller type,
    // so that the picture keeps the middle of the panel.
    QFont small = FDevices->font();
    small.setPointSizeF(small.pointSizeF() * 0.8);
    FDevices->setFont(small);
    auto *callLayout = new QVBoxLayout(call);
    callLayout->setContentsMargins(0, 0, 0, 0);
    callLayout->addWidget(FState);
    callLayout->addWidget(FView, 1);
    callLayout->addWidget(FDevices);

    // The configuration page: the devices present, the microphone's level, the camera's picture.
    auto *config = new QWidget(FPages);
    FMicBox = new QComboBox(config);
    FSpeakerBox = new QComboBox(config);
    FCameraBox = new QComboBox(config);
    FEchoBox = new QCheckBox(QStringLiteral("Cancellazione dell'eco"), config);
    FLevel = new QProgressBar(config);
    FLevel->setRange(0, 100);
    FLevel->setTextVisible(false);
    FPreview = new QLabel(config);
    FPreview->setFixedSize(160, 120);
    FPreview->setAlignment(Qt::AlignCenter);
    FConfigOk = new QPushButton(QStringLiteral("OK"), config);
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Microfono"), FMicBox);
    form->addRow(QString(), FLevel);
    form->addRow(QStringLiteral("Altoparlante"), FSpeakerBox);
    form->addRow(QStringLiteral("Webcam"), FCameraBox);
    form->addRow(QString(), FPreview);
    form->addRow(QString(), FEchoBox);
    auto *configLayout = new QVBoxLayout(config);
    configLayout->addWidget(new QLabel(QStringLiteral("Configurazione audio / video"), config));
    configLayout->addLayout(form, 1);
    configLayout->addWidget(FConfigOk, 0, Qt::AlignRight);
    connect(FConfigOk, &QPushButton::clicked, this, &TAVCallMovie::SaveConfig);
    FProbe = new TAVDeviceProbe(this);
    connect(FProbe, &TAVDeviceProbe::Level, FLevel, &QProgressBar::setValue);
    connect(FProbe, &TAVDeviceProbe::PictureChanged, this, [this] { FPreview->setPixmap(QPixmap::fromImage(FProbe->Picture())); });
    connect(FMicBox, &QComboBox::activated, this, [this] { FProbe->StartMicrophone(FMicBox->currentData().toString()); });
    connect(FCameraBox, &QComboBox::activated, this, [this] { FProbe->StartCamera(FCameraBox->currentData().toString()); });

    FPages->addWidget(call);
    FPages->addWidget(config);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FPages);
    connect(FEngine, &TAVCallEngine::Connected, this, [this] { FSCommand(QStringLiteral("OnConnected"), QString()); });
    connect(FEngine, &TAVCallEngine::Disconnected, this, [this] {
        // The call id that ended: a later call of the window is not this one.
        TAVCallTarget target;
        FSCommand(QStringLiteral("OnDisconnected"),
                  ReadAVCallRecord(FCall, target) ? QString::number(target.CallId) : QString());
        FCall.clear();
        FPeerName.clear();
        ShowState();
    });
    connect(FEngine, &TAVCallEngine::PicturesChanged, FView, qOverload<>(&QWidget::update));
    connect(FEngine, &TAVCallEngine::MissingChanged, this, &TAVCallMovie::ShowState);
    ShowState();
}

TAVCallMovie::~TAVCallMovie()
{
    const QSignalBlocker quiet(FEngine);
    FEngine->Stop();
}

QString TAVCallMovie::DefaultConfig()
{
    return WriteAVConfig(TAVConfig());
}

void TAVCallMovie::Start()
{
    FSCommand(QStringLiteral("INITOK"), QString());
    FSCommand(QStringLiteral("LOADCONFIG"), QString());
    // The cameras present, once they are looked at and whenever one comes or goes.
    FDevicesPresent = new TAVDevices(false, this);
    connect(FDevicesPresent, &TAVDevices::Changed, this, &TAVCallMovie::SendCameraList);
}

void TAVCallMovie::SendCameraList()
{
    const QString list = FDevicesPresent->Names(TAVDevices::Cameras).join(u'|');
    if (list == FCameraList && !FCameraList.isNull())
        return;
    FCameraList = list.isNull() ? QStringLiteral("") : list;
    FSCommand(QStringLiteral("CAMLIST"), FCameraList);
}

void TAVCallMovie::PeerReloaded()
{
    if (FCall.isEmpty())
        return;
    const QString name = PeerNameFor(*this, FCall);
    if (name.isEmpty() || name == FPeerName)
        return;
    FPeerName = name;
    ShowState();
}

bool TAVCallMovie::ConfigShown() const
{
    return FPages->currentIndex() == 1;
}

QString TAVCallMovie::StateText() const
{
    return FState->text() + QLatin1Char('\n') + FDevices->text();
}

void TAVCallMovie::ShowState()
{
    if (FCall.isEmpty()) {
        FState->setText(QStringLiteral("Nessuna chiamata"));
    } else if (!FPeerName.isEmpty()) {
        FState->setText(QStringLiteral("In chiamata con %1").arg(FPeerName));
    } else {
        const QString peer = FirstElementAttribute(FCall, QStringLiteral("peer_user_id"));
        FState->setText(QStringLiteral("In chiamata con l'utente %1").arg(peer));
    }
    QString devices = QStringLiteral("Microfono %1 - Webcam %2")
                          .arg(FAudio ? QStringLiteral("attivo") : QStringLiteral("spento"),
                               FVideo ? QStringLiteral("attiva") : QStringLiteral("spenta"));
    if (!FCall.isEmpty() && !FEngine->Missing().isEmpty())
        devices += u'\n' + FEngine->Missing();
    FDevices->setText(devices);
    FView->PeerName = FPeerName;
    FView->update();
}

namespace {

// The default first, then the devices present, and the configured one when it is not present.
void FillDevices(QComboBox *Box, const QStringList &Names, const QString &Chosen)
{
    Box->clear();
    Box->addItem(QStringLiteral("(predefinito)"), QString());
    for (const QString &n : Names)
        Box->addItem(n, n);
    if (!Chosen.isEmpty() && Box->findData(Chosen) < 0)
        Box->addItem(Chosen, Chosen);
    Box->setCurrentIndex(qMax(0, Box->findData(Chosen)));
}

} // namespace

void TAVCallMovie::FillDeviceBoxes(const QString &Microphone, const QString &Speaker, const QString &Camera)
{
    FillDevices(FMicBox, FAllDevices->Names(TAVDevices::Microphones), Microphone);
    FillDevices(FSpeakerBox, FAllDevices->Names(TAVDevices::Speakers), Speaker);
    FillDevices(FCameraBox, FAllDevices->Names(TAVDevices::Cameras), Camera);
}

void TAVCallMovie::ShowConfigPage()
{
    const TAVConfig c = ReadAVConfig(FConfig);
    if (!FAllDevices) {
        // The devices come once they are looked at: the choices made meanwhile stay.
        FAllDevices = new TAVDevices(true, this);
        connect(FAllDevices, &TAVDevices::Changed, this, [this] {
            FillDeviceBoxes(FMicBox->currentData().toString(), FSpeakerBox->currentData().toString(),
                            FCameraBox->currentData().toString());
        });
    }
    FillDeviceBoxes(c.Microphone, c.Speaker, c.Camera);
    FEchoBox->setChecked(c.EchoCancel);
    FLevel->setValue(0);
    FPreview->clear();
    FPages->setCurrentIndex(1);
    FProbe->StartMicrophone(c.Microphone);
    // the camera's picture here only while no call holds the camera
    if (!FEngine->CameraOpen())
        FProbe->StartCamera(c.Camera);
}

void TAVCallMovie::SaveConfig()
{
    FProbe->Stop();
    TAVConfig c = ReadAVConfig(FConfig);
    c.Microphone = FMicBox->currentData().toString();
    c.Speaker = FSpeakerBox->currentData().toString();
    c.Camera = FCameraBox->currentData().toString();
    c.EchoCancel = FEchoBox->isChecked();
    FConfig = WriteAVConfig(c);
    FEngine->SetConfig(c); // for the next call
    FPages->setCurrentIndex(0);
    FSCommand(QStringLiteral("SAVECONFIG"), FConfig);
}

QString TAVCallMovie::Invoke(const QString &Name, const QStringList &Args)
{
    const QString arg = Args.value(0);
    if (Name == u"cmdEnableAudio" || Name == u"cmdDisableAudio") {
        FAudio = Name == u"cmdEnableAudio";
        FEngine->SetMicEnabled(FAudio);
    } else if (Name == u"cmdEnableVideo" || Name == u"cmdDisableVideo") {
        FVideo = Name == u"cmdEnableVideo";
        FEngine->SetCamEnabled(FVideo);
    } else if (Name == u"cmdStartCall") {
        {
            const QSignalBlocker quiet(FEngine); // a call that runs gives way silently
            FEngine->Stop();
        }
        FCall = arg;
        FPeerName = FCall.isEmpty() ? QString() : PeerNameFor(*this, FCall);
        // The window may learn who the other party is only after the call began.
        if (QObject *call = HostingCallWindow(*this))
            connect(call, SIGNAL(PeerReloaded()), this, SLOT(PeerReloaded()), Qt::UniqueConnection);
        TAVCallTarget target;
        if (!FCall.isEmpty() && ReadAVCallRecord(FCall, target))
            FEngine->Start(target);
    } else if (Name == u"cmdMediaPath") {
        // the path of the call's media, from the call's status
        TAVMediaPath path;
        if (ReadAVMediaPath(arg, path))
            FEngine->SetPath(path);
    } else if (Name == u"cmdStopCall") {
        FEngine->Stop(); // "OnDisconnected" when a call ran
        FCall.clear();
        FPeerName.clear();
    } else if (Name == u"cmdLoadConfig") {
        FConfig = arg.isEmpty() ? DefaultConfig() : arg;
        FEngine->SetConfig(ReadAVConfig(FConfig));
    } else if (Name == u"cmdShowConfig") {
        if (FConfig.isEmpty())
            FConfig = DefaultConfig();
        ShowConfigPage();
    }
    ShowState();
    return QString();
}

// ---- the microphone-settings movie ----

TMicSettingsMovie::TMicSettingsMovie()
{
    FText = new QLabel(this);
    FText->setAlignment(Qt::AlignCenter);
    FText->setWordWrap(true);
    FMicrophone = new QLabel(this);
    FMicrophone->setTextFormat(Qt::PlainText);
    FMicrophone->setAlignment(Qt::AlignCenter);
    FLevel = new QProgressBar(this);
    FLevel->setRange(0, 100);
    FLevel->setTextVisible(false);
    FProbe = new TAVDeviceProbe(this);
    connect(FProbe, &TAVDeviceProbe::Level, FLevel, &QProgressBar::setValue);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(FText);
    layout->addWidget(FMicrophone);
    layout->addWidget(FLevel);
}

void TMicSettingsMovie::Start()
{
    FSCommand(QStringLiteral("INITOK"), QString());
}

QString TMicSettingsMovie::Invoke(const QString &Name, const QStringList &)
{
    if (Name == u"cmdShowPrivacySettings") {
        FShown = true;
        FText->setText(QStringLiteral("Tavelo può usare il microfono e la webcam di questo computer."));
        // The microphone of the saved configuration, and its level.
        QString saved;
        for (QObject *o = Host(); o; o = o->parent())
            if (auto *prg = qobject_cast<TDMPrg *>(o->property("ProgramData").value<QObject *>())) {
                saved = prg->Settings().AVCallConfig;
                break;
            }
        const QString microphone = ReadAVConfig(saved).Microphone;
        FMicrophone->setText(QStringLiteral("Microfono: %1")
                                 .arg(microphone.isEmpty() ? QStringLiteral("predefinito") : microphone));
        FProbe->StartMicrophone(microphone);
    }
    return QString();
}

void AVCallMoviesStartup()
{
    RegisterMovie(QString::fromUtf16(AVCallMovieName), [] { return new TAVCallMovie; });
    RegisterMovie(QString::fromUtf16(MicSettingsMovieName), [] { return new TMicSettingsMovie; });
}
