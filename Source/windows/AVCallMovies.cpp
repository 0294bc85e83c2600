/*
 * Two movies built from Qt widgets that speak the host's command protocol: each sends "INITOK" on
 * Start, and the call movie then asks for its configuration with "LOADCONFIG". The host drives
 * them through Invoke with "cmd..." names. The call movie keeps the call record, the peer's name,
 * the configuration and the microphone and camera flags, and redraws its two labels after every
 * command. Its OK button returns to the call page and hands the configuration back with
 * "SAVECONFIG".
 */
#include "AVCallMovies.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QXmlStreamReader>

#include "WVideoCall.h"

namespace {

// The value of one attribute of the record's first element; empty when missing.
QString FirstElementAttribute(const QString &Xml, const QString &Name)
{
    // Skips the prolog, comments and whitespace up to the first start tag; on empty or malformed
    // text the reader ends first and the result is empty.
    QXmlStreamReader x(Xml);
    while (!x.atEnd() && !x.isStartElement())
        x.readNext();
    return x.isStartElement() ? x.attributes().value(Name).toString() : QString();
}

// The other party's display name as the call window that hosts the movie knows it (its Peer),
// when that is the party of the call record; empty otherwise.
QString PeerNameFor(const TMovie &Movie, const QString &CallRecord)
{
    // A missing or non-numeric attribute gives 0, treated below as no party. Only the nearest call
    // window among the host's ancestors is asked; a mismatch there returns empty without looking
    // higher.
    const int peer = FirstElementAttribute(CallRecord, QStringLiteral("peer_user_id")).toInt();
    for (QObject *o = Movie.Host(); o; o = o->parent())
        if (auto *call = qobject_cast<TWinVideoCall *>(o)) {
            // The window's PeerId and its Peer record must both name the record's user: record 42
            // with PeerId 42 but Peer().user_id 7 gives an empty name.
            if (peer <= 0 || call->PeerId() != peer || call->Peer().user_id != peer)
                return QString();
            return call->Peer().ALIAS.trimmed();
        }
    return QString();
}

} // namespace

// ---- the call movie ----

TAVCallMovie::TAVCallMovie()
{
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0x20, 0x20, 0x28));
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);

    FPages = new QStackedWidget(this);
    auto *call = new QWidget(FPages);
    FState = new QLabel(call);
    // The other party's name is the user's text: shown as it is, never read as markup.
    FState->setTextFormat(Qt::PlainText);
    FState->setAlignment(Qt::AlignCenter);
    FState->setWordWrap(true);
    FDevices = new QLabel(call);
    FDevices->setTextFormat(Qt::PlainText);
    FDevices->setAlignment(Qt::AlignCenter);
    auto *callLayout = new QVBoxLayout(call);
    callLayout->addStretch(1);
    callLayout->addWidget(FState);
    callLayout->addWidget(FDevices);
    callLayout->addStretch(1);

    auto *config = new QWidget(FPages);
    FConfigText = new QLabel(config);
    FConfigText->setWordWrap(true);
    FConfigText->setTextFormat(Qt::PlainText);
    FConfigOk = new QPushButton(QStringLiteral("OK"), config);
    auto *configLayout = new QVBoxLayout(config);
    configLayout->addWidget(new QLabel(QStringLiteral("Configurazione audio / video"), config));
    configLayout->addWidget(FConfigText, 1);
    configLayout->addWidget(FConfigOk, 0, Qt::AlignRight);
    connect(FConfigOk, &QPushButton::clicked, this, &TAVCallMovie::SaveConfig);

    // Page 0 is the call page and page 1 the configuration page; ConfigShown and the page switches
    // rely on this order.
    FPages->addWidget(call);
    FPages->addWidget(config);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FPages);
    ShowState();
}

QString TAVCallMovie::DefaultConfig()
{
    return QStringLiteral("<AVCONFIG camera=\"\" microphone=\"\" quality=\"80\"/>");
}

void TAVCallMovie::Start()
{
    FSCommand(QStringLiteral("INITOK"), QString());
    FSCommand(QStringLiteral("LOADCONFIG"), QString());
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
    // Without a known name, the raw peer_user_id of the record is shown, which is empty when the
    // record lacks it.
    if (FCall.isEmpty()) {
        FState->setText(QStringLiteral("Nessuna chiamata"));
    } else if (!FPeerName.isEmpty()) {
        FState->setText(QStringLiteral("In chiamata con %1").arg(FPeerName));
    } else {
        const QString peer = FirstElementAttribute(FCall, QStringLiteral("peer_user_id"));
        FState->setText(QStringLiteral("In chiamata con l'utente %1").arg(peer));
    }
    FDevices->setText(QStringLiteral("Microfono %1 - Webcam %2")
                          .arg(FAudio ? QStringLiteral("attivo") : QStringLiteral("spento"),
                               FVideo ? QStringLiteral("attiva") : QStringLiteral("spenta")));
}

void TAVCallMovie::SaveConfig()
{
    // Sends FConfig as it stands, since the page only displays it; it is set only by cmdLoadConfig
    // or cmdShowConfig.
    FPages->setCurrentIndex(0);
    FSCommand(QStringLiteral("SAVECONFIG"), FConfig);
}

QString TAVCallMovie::Invoke(const QString &Name, const QStringList &Args)
{
    // A missing first argument reads as empty. Unknown names change nothing but still redraw the
    // state, and the answer is always empty.
    const QString arg = Args.value(0);
    if (Name == u"cmdEnableAudio" || Name == u"cmdDisableAudio") {
        FAudio = Name == u"cmdEnableAudio";
    } else if (Name == u"cmdEnableVideo" || Name == u"cmdDisableVideo") {
        FVideo = Name == u"cmdEnableVideo";
    } else if (Name == u"cmdStartCall") {
        FCall = arg;
        // The name is looked up once per started call, so a later change in the hosting window is
        // not shown.
        FPeerName = FCall.isEmpty() ? QString() : PeerNameFor(*this, FCall);
        // No media flows here: a call record is as good as a connection.
        if (!FCall.isEmpty())
            FSCommand(QStringLiteral("OnConnected"), QString());
    } else if (Name == u"cmdStopCall") {
        FCall.clear();
        FPeerName.clear();
    } else if (Name == u"cmdLoadConfig") {
        // An empty loaded configuration falls back to the default, so the page never shows blank
        // text after loading.
        FConfig = arg.isEmpty() ? DefaultConfig() : arg;
        FConfigText->setText(FConfig);
    } else if (Name == u"cmdShowConfig") {
        // A configuration already loaded is kept; only an empty one is replaced before the page
        // opens.
        if (FConfig.isEmpty()) {
            FConfig = DefaultConfig();
            FConfigText->setText(FConfig);
        }
        FPages->setCurrentIndex(1);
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
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(FText);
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
    }
    return QString();
}

void AVCallMoviesStartup()
{
    // Each factory makes a new movie every time the host asks for that name.
    RegisterMovie(QString::fromUtf16(AVCallMovieName), [] { return new TAVCallMovie; });
    RegisterMovie(QString::fromUtf16(MicSettingsMovieName), [] { return new TMicSettingsMovie; });
}
