/*
 * Implements the operator console: it builds the status group and the call-log grid, shows the
 * operator's state as a picture and a text, switches between the two states 1 and 3 through the
 * session's wrapper, and keeps a log of calls in a data packet that is created on the first call.
 * The main window reaches the console through the OperatorLog hook set in RegisterOperatorConsole.
 * That hook leads to LogCall or SetOperatorState, which fill FLog, and the rows reach the grid
 * through TCallLogModel's notifications. The model holds only a pointer to FLog, so it is detached
 * before the packet is freed. InitForm and SetOperatorState rely on the pictures and actions made
 * in DoCreateObjects and DoCreateActions.
 */
#include "DlgOperatoreQuisma.h"

#include <QAction>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QSaveFile>
#include <QVBoxLayout>

#include "DM_ClientTVLO.h"
#include "MessageBox.h"
#include "TVLWrapper.h"
#include "VsButton.h"
#include "WMain.h"
#include "WindowStyle.h"

namespace {

// One picture of the status list: a filled circle, or an empty one for the pictures the
// console leaves unused.
QPixmap StatusPicture(const QColor &Color)
{
    // The 16x16 size matches ImgStatus, which DoCreateObjects fixes at 16x16.
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Color.darker(150));
    p.setBrush(Color);
    // The 1.5 inset keeps the antialiased outline inside the 16-pixel square.
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    return pm;
}

// Text for a tooltip, shown as it stands whatever markup it holds.
QString HintText(const QString &Text)
{
    // The <qt> wrapper makes Qt read the tooltip as rich text, so the escaped entities show as the
    // original characters; an address holding "<" therefore appears literally.
    return QStringLiteral("<qt>") + Text.toHtmlEscaped() + QStringLiteral("</qt>");
}

} // namespace

QString CallOutcomeName(int Outcome)
{
    // A negative or too large outcome gives an empty name, so its log cell stays blank.
    if (Outcome < 0 || Outcome >= int(std::size(CallOutcomeNames)))
        return QString();
    return QString::fromLatin1(CallOutcomeNames[Outcome]);
}

// ---- the grid ----

void TCallLogModel::SetPacket(const TDataPacket *Packet)
{
    // The reset makes attached views drop every row and cached index; the model does not own the
    // packet.
    beginResetModel();
    FPacket = Packet;
    endResetModel();
}

void TCallLogModel::RowChanged(int Row)
{
    // Only the single row Row is repainted, across all three visible columns.
    emit dataChanged(index(Row, 0), index(Row, ColumnCount - 1));
}

void TCallLogModel::RowAppended()
{
    // The packet already holds the row.
    const int row = rowCount() - 1;
    // The packet already holds the new row, so the last index is announced afterwards; with 3 rows
    // in the packet, row 2 is announced.
    beginInsertRows(QModelIndex(), row, row);
    endInsertRows();
}

int TCallLogModel::rowCount(const QModelIndex &Parent) const
{
    // The model is flat, so a valid parent has no children; a null packet shows zero rows.
    return Parent.isValid() || !FPacket ? 0 : int(FPacket->Rows.size());
}

int TCallLogModel::columnCount(const QModelIndex &Parent) const
{
    return Parent.isValid() ? 0 : ColumnCount;
}

QString TCallLogModel::CellText(int Row, int Column) const
{
    // A missing packet or a row out of range gives an empty cell.
    if (!FPacket || Row < 0 || Row >= FPacket->Rows.size())
        return QString();
    switch (Column) {
    case ColDataOra:
        // A null DataOra stays blank instead of being shown as a converted zero time.
        return FPacket->IsNull(Row, QStringLiteral("DataOra"))
                   ? QString()
                   : DateTimeToStr(FPacket->DateTimeValue(Row, QStringLiteral("DataOra")));
    case ColEmail:
        return FPacket->StrValue(Row, QStringLiteral("Email"));
    case ColEsito:
        return FPacket->StrValue(Row, QStringLiteral("Esito"));
    default:
        return QString();
    }
}

QVariant TCallLogModel::data(const QModelIndex &Index, int Role) const
{
    if (!Index.isValid())
        return QVariant();
    switch (Role) {
    case Qt::DisplayRole:
        return CellText(Index.row(), Index.column());
    case Qt::ToolTipRole: {
        const QString text = CellText(Index.row(), Index.column());
        // An empty cell gets no tooltip at all.
        return text.isEmpty() ? QVariant() : QVariant(HintText(text));
    }
    case Qt::TextAlignmentRole:
        return int(Qt::AlignCenter);
    default:
        return QVariant();
    }
}

QVariant TCallLogModel::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    if (Role != Qt::DisplayRole)
        return QVariant();
    // The vertical header is kept only as a row indicator, so it shows no row numbers.
    if (Orientation == Qt::Vertical)
        return QString();
    switch (Section) {
    case ColDataOra:
        return QStringLiteral("Data Ora");
    case ColEmail:
        return QStringLiteral("Email");
    case ColEsito:
        return QStringLiteral("Chiamata");
    default:
        return QVariant();
    }
}

TCallLogGrid::TCallLogGrid(QWidget *Parent) : QTableView(Parent)
{
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    verticalHeader()->setVisible(true); // the row indicator
    verticalHeader()->setDefaultSectionSize(20);
    // The 14-pixel width leaves room for the indicator only.
    verticalHeader()->setFixedWidth(14);
    horizontalHeader()->setStretchLastSection(true);
    horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
}

void TCallLogGrid::paintEvent(QPaintEvent *Event)
{
    QTableView::paintEvent(Event);
    // The text is drawn after the base paint and only when the model has zero rows and EmptyText
    // is set.
    if (!model() || model()->rowCount() > 0 || EmptyText.isEmpty())
        return;
    QPainter p(viewport());
    p.setPen(palette().color(QPalette::PlaceholderText));
    p.drawText(viewport()->rect().adjusted(6, 6, -6, -6), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
               EmptyText);
}

// ---- the console ----

TDialogOperatoreQuisma::TDialogOperatoreQuisma(TDMPrg *Prg, QWidget *Parent)
    : TWinSuper(Prg, Parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setObjectName(QStringLiteral("DialogOperatoreQuisma"));
    setWindowTitle(QStringLiteral("Configurazione Operatore Quisma"));
    resize(420, 360);
}

TDialogOperatoreQuisma::~TDialogOperatoreQuisma() = default;

void TDialogOperatoreQuisma::DoCreateObjects()
{
    // One colour per picture, in index order; StatusImageIndex uses only pictures 0, 2, 4 and 5,
    // and the array size must stay StatusImageCount.
    const QColor colors[StatusImageCount] = {QColor(0x90, 0x90, 0x90), QColor(0xB0, 0xB0, 0xB0),
                                             QColor(0x2E, 0xB8, 0x3C), QColor(0xE0, 0xC0, 0x20),
                                             QColor(0xD0, 0x30, 0x30), QColor(0xF0, 0xF0, 0xF0),
                                             QColor(0x40, 0x80, 0xE0), QColor(0x80, 0x40, 0xA0)};
    for (const QColor &c : colors)
        FStatusImages << StatusPicture(c);

    auto *layout = new QVBoxLayout(ClientArea());
    layout->setContentsMargins(6, 6, 6, 6);

    GrpStato = new QGroupBox(QStringLiteral("Modifica Stato "), ClientArea());
    auto *grp = new QHBoxLayout(GrpStato);
    ImgStatus = new QLabel(GrpStato);
    ImgStatus->setFixedSize(16, 16);
    auto *texts = new QVBoxLayout;
    // Names and states come from the service: shown as plain text.
    LblUser = new QLabel(GrpStato);
    LblUser->setTextFormat(Qt::PlainText);
    LblStatus = new QLabel(GrpStato);
    LblStatus->setTextFormat(Qt::PlainText);
    texts->addWidget(LblUser);
    texts->addWidget(LblStatus);
    BtnChangeBusy = new TVsButton(GrpStato);
    BtnChangeBusy->setObjectName(QStringLiteral("BtnChangeBusy"));
    BtnChangeBusy->setMinimumSize(90, 24);
    BtnMinimize = new TVsButton(GrpStato);
    BtnMinimize->setObjectName(QStringLiteral("BtnMinimize"));
    BtnMinimize->SetCaption(QStringLiteral("_"));
    BtnMinimize->SetHint(QStringLiteral("Finestra Messaggi (Mostra/Nascondi)"));
    BtnMinimize->setFixedSize(20, 20);
    grp->addWidget(ImgStatus);
    grp->addLayout(texts, 1);
    grp->addWidget(BtnChangeBusy);
    grp->addWidget(BtnMinimize, 0, Qt::AlignTop);
    layout->addWidget(GrpStato);

    LblLevelCaption = new QLabel(QStringLiteral("Registro chiamate"), ClientArea());
    layout->addWidget(LblLevelCaption);
    GrdLog = new TCallLogGrid(ClientArea());
    GrdLog->EmptyText = QStringLiteral("<Nessuna chiamata in archivio>");
    // The model is parented to the console, so it is freed with it and outlives any packet it
    // shows.
    FLogModel = new TCallLogModel(this);
    GrdLog->setModel(FLogModel);
    layout->addWidget(GrdLog, 1);

    connect(BtnMinimize, &TCutomVsButton::Clicked, this, [this] { showMinimized(); });
    // Exceptions are caught and only logged, so none escapes Qt's signal dispatch.
    connect(GrdLog, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex &Index) {
        try {
            GrdLogDblClick(Index);
        } catch (const std::exception &e) {
            qWarning("%s", e.what());
        }
    });
}

void TDialogOperatoreQuisma::DoCreateActions()
{
    actChangeBusy = new QAction(this);
    actChangeBusy->setObjectName(QStringLiteral("actChangeBusy"));
    // The update callback re-evaluates the action's enabled state through ChangeBusyUpdate.
    ActionLs->Add(actChangeBusy, [this](QAction *Sender) { ChangeBusyUpdate(Sender); });
    connect(actChangeBusy, &QAction::triggered, this, [this] {
        try {
            ChangeBusyExecute();
        } catch (const std::exception &e) {
            qWarning("%s", e.what());
        }
    });
    // BtnChangeBusy comes from DoCreateObjects, so that hook must run before this one.
    BtnChangeBusy->SetAction(actChangeBusy);
}

void TDialogOperatoreQuisma::DoCreate()
{
    TWinSuper::DoCreate();
    RibbonClient->SupportNonClientDrawing = true;
    RibbonClient->setVisible(true);
}

void TDialogOperatoreQuisma::InitForm()
{
    TWinSuper::InitForm();
    // Beside the main window, where that one really is, so that it does not hide it; on the
    // desktop's middle while the main window is not shown.
    if (!FPlaced) {
        // The flag is set first, so the console is placed only on the first InitForm.
        FPlaced = true;
        TDMPrg *prg = Prg();
        PlaceBesideWindow(this, prg && prg->MainWindow() ? prg->MainWindow()->MainForm() : nullptr);
    }
    // The caption names the state a click leads to; ChangeBusyExecute later sets it to the state
    // being left.
    actChangeBusy->setText(TDMClientTVLO::PresenceText(TTVLWrapper::StatusBusy));
    SetOperatorState(TTVLWrapper::StatusOnline);
    if (TDMClientTVLO *s = Session()) {
        const TCrewLiveUser &own = s->OwnUser();
        // Shown as "nickname (username)" from the session's own user.
        LblUser->setText(QStringLiteral("%1 (%2)").arg(own.nickname, own.quisma_username));
    }
}

// Maps a state to a picture: state 3 gives picture 4, and an unlisted state such as 2 gives
// picture 0.
int TDialogOperatoreQuisma::StatusImageIndex(int State)
{
    switch (State) {
    case 1:
        return 2;
    case 3:
        return 4;
    case 4:
        return 5;
    default:
        return 0;
    }
}

void TDialogOperatoreQuisma::SetOperatorState(quint8 State)
{
    FStatusImageShown = StatusImageIndex(State);
    // at() relies on DoCreateObjects having filled the eight pictures; the index is at most 5.
    ImgStatus->setPixmap(FStatusImages.at(FStatusImageShown));
    LblStatus->setText(TDMClientTVLO::PresenceText(State));
    FOperatorState = State;
    ImgStatus->update();
}

TDMClientTVLO *TDialogOperatoreQuisma::Session() const
{
    TDMPrg *prg = Prg();
    // A session of another type gives null, which disables the switch.
    return prg ? dynamic_cast<TDMClientTVLO *>(prg->Session()) : nullptr;
}

TWinMain *TDialogOperatoreQuisma::MainWindow() const
{
    TDMPrg *prg = Prg();
    IPrgMainWindow *main = prg ? prg->MainWindow() : nullptr;
    return main ? dynamic_cast<TWinMain *>(main) : nullptr;
}

void TDialogOperatoreQuisma::ChangeBusyUpdate(QAction *Sender)
{
    // The switch is offered only with a program, a session and state 1 or 3.
    bool enabled = Prg() && Session() && (FOperatorState == 1 || FOperatorState == 3);
    if (enabled) {
        TWinMain *main = MainWindow();
        enabled = main != nullptr;
        // No call window means no call running.
        TWinSuper *call = main ? main->WinVideoCall() : nullptr;
        // A call window that reports a non-zero call id disables the switch; without a CallId hook
        // it stays enabled.
        if (enabled && call && main->Parts.CallId)
            enabled = main->Parts.CallId(call) == 0;
    }
    Sender->setEnabled(enabled);
}

void TDialogOperatoreQuisma::ChangeBusyExecute()
{
    TDMPrg *prg = Prg();
    TDMClientTVLO *s = Session();
    if (!prg || !s)
        return;
    quint8 next;
    // Any state other than 1 or 3 shows the error and is forced to 1, so the second pass gives
    // next = 3; for example state 0 leads to a request for 3.
    for (;;) {
        if (FOperatorState == 1) {
            next = 3;
            break;
        }
        if (FOperatorState == 3) {
            next = 1;
            break;
        }
        prg->ShowMessageBox(QStringLiteral("Stato non definito!"), QStringLiteral("ERRORE"), MB_ICONERROR);
        FOperatorState = 1;
    }
    TTVLWrapper *wrapper = s->Wrapper();
    bool ok = false;
    try {
        // A null wrapper counts as a refused change.
        ok = wrapper && wrapper->UpdateStatus(next);
    } catch (const std::exception &e) {
        // A refused change leaves everything as it was.
        qWarning("%s", e.what());
        ok = false;
    }
    // On refusal the state, picture and caption all stay as they were.
    if (!ok)
        return;
    const quint8 old = FOperatorState;
    // The caption now names the state being left, the one the next click returns to.
    actChangeBusy->setText(TDMClientTVLO::PresenceText(old));
    SetOperatorState(next);
    prg->ShowMessageBox(QStringLiteral("Richiesta effettuata con successo!"), QStringLiteral("ATTENZIONE"),
                        MB_ICONINFORMATION);
}

int TDialogOperatoreQuisma::FindLogRow(int CallId) const
{
    if (!FLog)
        return -1;
    // A linear search that returns the first row whose non-null callId matches.
    for (int row = 0; row < FLog->Rows.size(); ++row)
        if (!FLog->IsNull(row, QStringLiteral("callId")) && FLog->IntValue(row, QStringLiteral("callId")) == CallId)
            return row;
    return -1;
}

void TDialogOperatoreQuisma::LogCall(const TCrewLiveUser &User, int CallId, quint8 Outcome)
{
    const int row = FindLogRow(CallId);
    // A call already logged keeps its time and address; only its outcome is replaced.
    if (row >= 0) {
        FLog->SetValue(row, QStringLiteral("Esito"), CallOutcomeName(Outcome));
        FLogModel->RowChanged(row);
        return;
    }
    AppendLogRow(User, CallId, Outcome);
}

void TDialogOperatoreQuisma::AppendLogRow(const TCrewLiveUser &User, int CallId, quint8 Outcome)
{
    if (!FLog) {
        // The packet is built on the first logged call, and its ids restart at 1 because SaveLog
        // frees the previous packet.
        FLog = std::make_unique<TDataPacket>();
        FLog->AddField(QStringLiteral("Id"), TPacketFieldType::AutoInc);
        FLog->AddField(QStringLiteral("callId"), TPacketFieldType::Integer);
        FLog->AddField(QStringLiteral("Email"), TPacketFieldType::String, 255);
        FLog->AddField(QStringLiteral("DataOra"), TPacketFieldType::DateTime);
        FLog->AddField(QStringLiteral("Esito"), TPacketFieldType::String, 30);
        FNextId = 1;
        // The packet is attached before any row exists, so RowAppended counts rows on it.
        FLogModel->SetPacket(FLog.get());
    }
    const int row = FLog->AppendRow();
    FLog->SetValue(row, QStringLiteral("Id"), FNextId++);
    // The cut matches the field's size of 255.
    FLog->SetValue(row, QStringLiteral("Email"), User.quisma_username.left(255));
    FLog->SetValue(row, QStringLiteral("DataOra"), Now());
    FLog->SetValue(row, QStringLiteral("Esito"), CallOutcomeName(Outcome));
    FLog->SetValue(row, QStringLiteral("callId"), CallId);
    // The model is told about the row only after every value is set.
    FLogModel->RowAppended();
}

void TDialogOperatoreQuisma::GrdLogDblClick(const QModelIndex &Index)
{
    // Only the Email column reacts to a double click.
    if (!Index.isValid() || Index.column() != TCallLogModel::ColEmail)
        return;
    const QString email = FLogModel->CellText(Index.row(), Index.column());
    TWinMain *main = MainWindow();
    TWinSuper *call = main ? main->WinVideoCall() : nullptr;
    // Without a call window or a CallUser hook the double click does nothing.
    if (!call || !main->Parts.CallUser)
        return;
    TCrewLiveUser user;
    InitCrewLiveUser(user);
    // Only the address is filled in; every other field keeps the value InitCrewLiveUser gave it.
    user.quisma_username = email;
    main->Parts.CallUser(call, user);
}

void TDialogOperatoreQuisma::FormCloseQuery(bool &CanClose)
{
    // Closing is always refused; the console only minimizes.
    CanClose = false;
    showMinimized();
}

QString TDialogOperatoreQuisma::LogFileName(TDateTime When)
{
    QString stamp = DateTimeToStr(When);
    // Characters not allowed in file names are replaced, so a stamp of the form "a/b/c h:m:s"
    // becomes "Log a-b-c h m s.xml".
    stamp.replace(QLatin1Char('/'), QLatin1Char('-'));
    stamp.replace(QLatin1Char('\\'), QLatin1Char('-'));
    stamp.replace(QLatin1Char(':'), QLatin1Char(' '));
    return QStringLiteral("Log %1.xml").arg(stamp);
}

QString TDialogOperatoreQuisma::LogFolder() const
{
    // The folder starts as the user's data folder and is passed to ReadDirDefault when there is a
    // program; the LOG subfolder is then appended.
    QString folder = DirDatiUtente();
    if (TDMPrg *prg = Prg())
        prg->ReadDirDefault(folder);
    return QDir(folder).filePath(QStringLiteral("LOG"));
}

void TDialogOperatoreQuisma::SaveLogTo(const QString &Folder, const QString &FileName) const
{
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(Folder))
        throw Exception(QStringLiteral("Impossibile creare la cartella %1").arg(Folder));
    // QSaveFile writes to a temporary file that commit renames, so a failed write leaves any older
    // file untouched.
    QSaveFile file(QDir(Folder).filePath(FileName));
    if (!file.open(QIODevice::WriteOnly))
        throw Exception(QStringLiteral("Impossibile scrivere il file %1").arg(file.fileName()));
    WriteDataPacket(*FLog, file);
    if (!file.commit())
        throw Exception(QStringLiteral("Impossibile scrivere il file %1").arg(file.fileName()));
}

void TDialogOperatoreQuisma::SaveLog()
{
    if (!FLog)
        return;
    const QString fileName = LogFileName(Now());
    const QString folder = LogFolder();
    // The fallback is the LOG folder of the user's data folder.
    const QString own = QDir(DirDatiUtente()).filePath(QStringLiteral("LOG"));
    try {
        SaveLogTo(folder, fileName);
    } catch (const Exception &e) {
        // A default folder that cannot be written gives way to the user's data folder. When
        // that fails too, the failure goes on to the caller and the log stays open for
        // another try.
        if (QDir::cleanPath(folder) == QDir::cleanPath(own))
            throw Exception(QStringLiteral("%1\r\nIl registro chiamate non è stato salvato.").arg(e.Message()));
        try {
            SaveLogTo(own, fileName);
        } catch (const Exception &) {
            // The raised message carries the first failure's text.
            throw Exception(QStringLiteral("%1\r\nIl registro chiamate non è stato salvato.").arg(e.Message()));
        }
    }
    // The model is detached first, so it never reads a freed packet.
    FLogModel->SetPacket(nullptr);
    FLog.reset();
}

void TDialogOperatoreQuisma::BeforeFree()
{
    // The base BeforeFree runs on both paths, and a save failure is rethrown after it.
    try {
        SaveLog();
    } catch (...) {
        // The window still stores its position; the failure then goes on to the caller.
        TWinSuper::BeforeFree();
        throw;
    }
    TWinSuper::BeforeFree();
}

TWinSuper *CreateOperatorConsole(TDMPrg *Prg)
{
    return TWinSuperForm::New<TDialogOperatoreQuisma>(Prg);
}

void RegisterOperatorConsole(TMainWindowParts &Parts)
{
    Parts.CreateOperatorConsole = CreateOperatorConsole;
    // A call with a user logs it; a call without a user treats Outcome as the new operator state;
    // any window other than the console is ignored.
    Parts.OperatorLog = [](TWinSuper *Console, const TCrewLiveUser *User, int CallId, int Outcome) {
        auto *c = qobject_cast<TDialogOperatoreQuisma *>(Console);
        if (!c)
            return;
        if (User)
            c->LogCall(*User, CallId, quint8(Outcome));
        else
            c->SetOperatorState(quint8(Outcome));
    };
}
