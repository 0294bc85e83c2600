// The operator console offscreen inside the main window, with the real session against the
// stand-in service and its media hub: shown for an operator only, the switch between available
// and busy, the call log with its outcomes and its file, the call back and the refused close.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QTemporaryDir>
#include <QMouseEvent>
#include <functional>

#include "DataPacket.h"
#include "DlgOperatoreQuisma.h"
#include "HtmlLabel.h"
#include "MessageBox.h"
#include "ServiceDb.h"
#include "GuiTestSupport.h"
#include "TVLClient.h"
#include "TVLWrapper.h"
#include "TestSupport.h"
#include "VsButton.h"
#include "WMain.h"

using namespace guitest;

namespace {

void SendMouse(QWidget *Target, QEvent::Type Type, const QPoint &Pos)
{
    // The button is always left; the held-buttons set is empty on release and left on press and
    // double click.
    const Qt::MouseButtons buttons = Type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(Type, QPointF(Pos), QPointF(Target->mapToGlobal(Pos)), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(Target, &e);
}

// A full press and release at the widget's centre.
void Click(QWidget *Target)
{
    const QPoint p = Target->rect().center();
    SendMouse(Target, QEvent::MouseButtonPress, p);
    SendMouse(Target, QEvent::MouseButtonRelease, p);
}

// The order Qt uses for a double click: press, release, double click, release. Item views emit
// doubleClicked on the double-click event.
void DoubleClick(QWidget *Target, const QPoint &Pos)
{
    SendMouse(Target, QEvent::MouseButtonPress, Pos);
    SendMouse(Target, QEvent::MouseButtonRelease, Pos);
    SendMouse(Target, QEvent::MouseButtonDblClick, Pos);
    SendMouse(Target, QEvent::MouseButtonRelease, Pos);
}

const QString OperatorEmail = QStringLiteral("op@example.it");
// Markup and quotes in the nickname check that the console shows it as plain text.
const QString OperatorNick = QStringLiteral("<b>Op & \"co\"</b>");

class OperatorConsoleTest : public MainWindowFixture<>
{
protected:
    // Set in the constructor so it is already in force when the fixture's set-up runs.
    OperatorConsoleTest() { RealLibrary = true; }

    // Keeps the base accounts and adds the operator, with the nickname above, to the service's
    // data.
    void AddAccounts() override
    {
        SessionFixture::AddAccounts();
        TServiceDb db;
        db.Open(Options.DataDir, QStringLiteral("test-operator"));
        db.AddAccount(OperatorEmail, QStringLiteral("pw-op"), atUtenteGenerico, true, OperatorNick, 1000);
    }

    void RegisterWindows(TMainWindowParts &p) override
    {
        RegisterOperatorConsole(p);
        // A call window of our own: its current call and the calls it is asked to place.
        p.CreateCallWindow = [](TDMPrg *Prg) { return TWinSuperForm::New<TWinSuper>(Prg); };
        // The lambda reads CurrentCall at each query, so a test changes the call in progress just
        // by setting the field.
        p.CallId = [this](TWinSuper *) { return CurrentCall; };
        // Each call-back request is recorded by address and reported as placed.
        p.CallUser = [this](TWinSuper *, const TCrewLiveUser &User) {
            CalledBack << User.quisma_username;
            return true;
        };
    }

    void SetUpService() override
    {
        MainWindowFixture::SetUpService();
        // If the base set-up failed, the test stops here without building a window.
        if (HasFailure())
            return;
        // DirDefault points at the temporary folder, so the call log's LOG folder is made under
        // Default, where LogFiles looks.
        RegistryWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("DirDefault"), Default.path());
        NewMain();
    }

    // Logs on through the main window's status line, which refreshes the window.
    void Connect(const QString &Email, const QString &Password) { ConnectAs(Email, Password); }
    // The status line's disconnect link logs off. The assert returns only from this helper; the
    // calling test goes on but is marked failed.
    void Disconnect()
    {
        emit W->HLblInfoUtente->linkActivated(QStringLiteral("LNK_DISCONNETTI"));
        ASSERT_FALSE(W->IsConnected());
    }

    // Null when there is no console or the object is of another type.
    TDialogOperatoreQuisma *Console() const { return qobject_cast<TDialogOperatoreQuisma *>(W->OperatorConsole()); }

    // The operator's status as the media hub gives it to anyone who asks.
    int HubStatus()
    {
        TTVLWrapper *wrapper = W->Session()->Wrapper();
        QString xml;
        if (!wrapper->GetUserInfoById(W->Session()->OwnUser().user_id, xml))
            return -100;
        TCrewLiveUser u;
        CrewLiveUserFromXML(u, xml);
        return u.status;
    }

    bool ChangeBusyEnabled()
    {
        // Actions are refreshed on demand, so they must be updated before the enabled state is
        // read.
        Console()->ActionLs->UpdateActions();
        return Console()->actChangeBusy->isEnabled();
    }

    QStringList LogFiles() const
    {
        // Returns file names only, from LOG under Default. The list is empty when the folder does
        // not exist.
        return QDir(Default.filePath(QStringLiteral("LOG"))).entryList(QDir::Files);
    }

    static TCrewLiveUser Caller(const QString &Email)
    {
        // A caller with user id 20 and the given address; the other fields keep what
        // InitCrewLiveUser sets.
        TCrewLiveUser u;
        InitCrewLiveUser(u);
        u.user_id = 20;
        u.quisma_username = Email;
        return u;
    }

    // The temporary folder that serves as DirDefault; it is removed with the fixture.
    QTemporaryDir Default;
    TTempRegistry Registry;
    // Nonzero means a call is in progress, as seen by the action update.
    int CurrentCall = 0;
    QStringList CalledBack;
};

TEST_F(OperatorConsoleTest, ShownAtLogOnForAnOperatorOnlyAndFreedAtLogOff)
{
    // An ordinary account never gets the console; the routes reach nothing.
    Connect(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"));
    EXPECT_EQ(W->OperatorConsole(), nullptr);
    const TCrewLiveUser caller = Caller(QStringLiteral("bob@example.it"));
    // Logging a call with no console does nothing, and a refresh does not create a console.
    W->LogOperatorCall(&caller, 5, 1);
    W->RefreshMain();
    EXPECT_EQ(W->OperatorConsole(), nullptr);
    Disconnect();

    Connect(OperatorEmail, QStringLiteral("pw-op"));
    TDialogOperatoreQuisma *c = Console();
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->isVisible());
    EXPECT_EQ(c->windowTitle(), QStringLiteral("Configurazione Operatore Quisma"));
    // The console has none of the close, minimize, maximize or system-menu hints.
    EXPECT_FALSE(c->windowFlags() & (Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                                     Qt::WindowMaximizeButtonHint | Qt::WindowSystemMenuHint));
    EXPECT_TRUE(c->RibbonClient->isVisible());
    EXPECT_TRUE(c->RibbonClient->SupportNonClientDrawing);
    EXPECT_EQ(c->GrpStato->title(), QStringLiteral("Modifica Stato "));
    EXPECT_EQ(c->BtnMinimize->Hint(), QStringLiteral("Finestra Messaggi (Mostra/Nascondi)"));
    // The nickname's markup shows as it stands.
    EXPECT_EQ(c->LblUser->text(), OperatorNick + QStringLiteral(" (op@example.it)"));
    // Plain text format makes the nickname's markup show as typed.
    EXPECT_EQ(c->LblUser->textFormat(), Qt::PlainText);
    EXPECT_EQ(c->LblStatus->text(), QStringLiteral("In Linea"));
    EXPECT_EQ(c->StatusImageShown(), 2);
    EXPECT_EQ(c->actChangeBusy->text(), QStringLiteral("Occupato"));
    EXPECT_EQ(c->BtnChangeBusy->Caption(), QStringLiteral("Occupato"));
    EXPECT_EQ(c->LblLevelCaption->text(), QStringLiteral("Registro chiamate"));
    EXPECT_EQ(c->GrdLog->EmptyText, QStringLiteral("<Nessuna chiamata in archivio>"));
    EXPECT_EQ(c->LogModel()->rowCount(), 0);
    // No call has been logged yet, so no log data set exists.
    EXPECT_EQ(c->CdsLogChiamate(), nullptr);

    // A second refresh keeps the same console.
    W->RefreshMain();
    EXPECT_EQ(Console(), c);

    // No call logged: no file.
    Disconnect();
    EXPECT_EQ(W->OperatorConsole(), nullptr);
    // With no call logged, logging off writes no file.
    EXPECT_TRUE(LogFiles().isEmpty());
}

TEST_F(OperatorConsoleTest, SwitchingBetweenAvailableAndBusy)
{
    Connect(OperatorEmail, QStringLiteral("pw-op"));
    TDialogOperatoreQuisma *c = Console();
    ASSERT_NE(c, nullptr);
    // The operator starts at hub status 1, shown as In Linea.
    ASSERT_EQ(HubStatus(), 1);

    const struct
    {
        int State, Hub;
        const char *Status, *Button;
        int Image;
    } steps[] = {{3, 3, "Occupato", "In Linea", 4}, {1, 1, "In Linea", "Occupato", 2}};
    for (const auto &s : steps) {
        Boxes.Boxes.clear();
        ASSERT_TRUE(ChangeBusyEnabled());
        Click(c->BtnChangeBusy);
        EXPECT_EQ(c->OperatorState(), s.State);
        EXPECT_EQ(HubStatus(), s.Hub);
        EXPECT_EQ(c->LblStatus->text(), QString::fromUtf8(s.Status));
        EXPECT_EQ(c->actChangeBusy->text(), QString::fromUtf8(s.Button));
        EXPECT_EQ(c->StatusImageShown(), s.Image);
        ASSERT_EQ(Boxes.Boxes.size(), 1u);
        EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("Richiesta effettuata con successo!"));
        EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("ATTENZIONE"));
        EXPECT_EQ(Boxes.Boxes[0].Flags & MB_ICONMASK, MB_ICONINFORMATION);
    }

    // During a call the switch is off.
    CurrentCall = 42;
    EXPECT_FALSE(ChangeBusyEnabled());
    CurrentCall = 0;
    EXPECT_TRUE(ChangeBusyEnabled());

    // The states that the call window reports, through the main window.
    const struct
    {
        int State, Image;
        const char *Text;
        bool Enabled;
    } states[] = {{3, 4, "Occupato", true},     {1, 2, "In Linea", true},      {4, 5, "DISCONNESSO", false},
                  {0, 0, "DISCONNESSO", false}, {2, 0, nullptr, false},        {9, 0, nullptr, false}};
    for (const auto &s : states) {
        W->LogOperatorCall(nullptr, -1, s.State);
        EXPECT_EQ(c->OperatorState(), s.State) << s.State;
        EXPECT_EQ(c->StatusImageShown(), s.Image) << s.State;
        EXPECT_EQ(c->LblStatus->text(), TDMClientTVLO::PresenceText(s.State)) << s.State;
        if (s.Text) {
            EXPECT_EQ(c->LblStatus->text(), QString::fromUtf8(s.Text)) << s.State;
        }
        EXPECT_EQ(ChangeBusyEnabled(), s.Enabled) << s.State;
    }

    // From an undefined state: the error, then back to available and on to busy.
    Boxes.Boxes.clear();
    // The loop left state 9, which is undefined. The switch shows the error, returns to available
    // and then switches to busy, so there are two boxes and the final state is 3.
    c->ChangeBusyExecute();
    ASSERT_EQ(Boxes.Boxes.size(), 2u);
    EXPECT_EQ(Boxes.Boxes[0].Text, QStringLiteral("Stato non definito!"));
    EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("ERRORE"));
    EXPECT_EQ(Boxes.Boxes[0].Flags & MB_ICONMASK, MB_ICONERROR);
    EXPECT_EQ(Boxes.Boxes[1].Text, QStringLiteral("Richiesta effettuata con successo!"));
    EXPECT_EQ(c->OperatorState(), 3);
    EXPECT_EQ(HubStatus(), 3);
    EXPECT_EQ(c->actChangeBusy->text(), QStringLiteral("In Linea"));

    // The library refuses the change (it is no longer logged on): nothing changes, no message.
    W->Session()->Wrapper()->Logout();
    Boxes.Boxes.clear();
    c->ChangeBusyExecute();
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
    EXPECT_EQ(c->OperatorState(), 3);
    EXPECT_EQ(c->LblStatus->text(), QStringLiteral("Occupato"));
    EXPECT_EQ(c->actChangeBusy->text(), QStringLiteral("In Linea"));
}

TEST_F(OperatorConsoleTest, CallLogKeepsOneRowPerCallAndIsSavedAtLogOff)
{
    Connect(OperatorEmail, QStringLiteral("pw-op"));
    TDialogOperatoreQuisma *c = Console();
    ASSERT_NE(c, nullptr);
    const TCrewLiveUser bob = Caller(QStringLiteral("bob@example.it"));
    // An address with markup and an ampersand checks that the address is stored and shown as text.
    const TCrewLiveUser odd = Caller(QStringLiteral("<b>x</b>&y@example.it"));

    const struct
    {
        const TCrewLiveUser *User;
        int CallId, Outcome;
    } calls[] = {{&bob, 11, 0}, {&bob, 11, 1}, {&odd, 12, 3}, {&bob, 13, 2}, {&bob, 13, 4}, {&odd, 14, 7}};
    for (const auto &k : calls)
        W->LogOperatorCall(k.User, k.CallId, k.Outcome);

    const struct
    {
        int CallId;
        const char *Email, *Esito;
    } rows[] = {{11, "bob@example.it", "Accettata"},
                {12, "<b>x</b>&y@example.it", "Occupata"},
                {13, "bob@example.it", "Riagganciata"},
                {14, "<b>x</b>&y@example.it", ""}};
    TCallLogModel *m = c->LogModel();
    ASSERT_EQ(m->rowCount(), int(std::size(rows)));
    const TDataPacket *log = c->CdsLogChiamate();
    ASSERT_NE(log, nullptr);
    for (int i = 0; i < int(std::size(rows)); ++i) {
        // Id numbers the rows from 1, in the order the calls first appeared.
        EXPECT_EQ(log->IntValue(i, QStringLiteral("Id")), i + 1);
        EXPECT_EQ(log->IntValue(i, QStringLiteral("callId")), rows[i].CallId);
        EXPECT_EQ(m->CellText(i, TCallLogModel::ColEmail), QString::fromUtf8(rows[i].Email));
        EXPECT_EQ(m->CellText(i, TCallLogModel::ColEsito), QString::fromUtf8(rows[i].Esito));
        TDateTime when = 0;
        // The date-time cell must parse back into a date-time.
        EXPECT_TRUE(TryStrToDateTime(m->CellText(i, TCallLogModel::ColDataOra), when));
    }
    EXPECT_EQ(m->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Data Ora"));
    EXPECT_EQ(m->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Email"));
    EXPECT_EQ(m->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Chiamata"));
    EXPECT_EQ(m->columnCount(), 3);
    // The cell hint shows the address as it stands.
    EXPECT_EQ(m->data(m->index(1, TCallLogModel::ColEmail), Qt::ToolTipRole).toString(),
              QStringLiteral("<qt>&lt;b&gt;x&lt;/b&gt;&amp;y@example.it</qt>"));

    // Logging off is what writes the log file.
    Disconnect();
    const QStringList files = LogFiles();
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files[0].startsWith(QStringLiteral("Log "))) << files[0].toStdString();
    EXPECT_TRUE(files[0].endsWith(QStringLiteral(".xml")));
    // The name holds neither a colon nor a slash, so it stays a single file name.
    EXPECT_FALSE(files[0].contains(QLatin1Char(':')) || files[0].contains(QLatin1Char('/')));

    QFile f(QDir(Default.filePath(QStringLiteral("LOG"))).filePath(files[0]));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    TDataPacket saved;
    ReadDataPacket(f, saved);
    QStringList names;
    for (const TPacketField &fd : saved.Fields)
        names << fd.Name;
    // The saved packet must keep these field names in this order.
    EXPECT_EQ(names, (QStringList{"Id", "callId", "Email", "DataOra", "Esito"}));
    ASSERT_EQ(saved.Rows.size(), int(std::size(rows)));
    for (int i = 0; i < int(std::size(rows)); ++i) {
        EXPECT_EQ(saved.IntValue(i, QStringLiteral("callId")), rows[i].CallId);
        EXPECT_EQ(saved.StrValue(i, QStringLiteral("Email")), QString::fromUtf8(rows[i].Email));
        EXPECT_EQ(saved.StrValue(i, QStringLiteral("Esito")), QString::fromUtf8(rows[i].Esito));
    }
}

TEST_F(OperatorConsoleTest, ClosingTheProgramEndsItForAnOperatorWithTheLogSavedAndALogOff)
{
    // Turned off so closing the main window cannot quit the application mid-test; the old value is
    // restored at the end.
    const bool quitOnLast = QApplication::quitOnLastWindowClosed();
    QApplication::setQuitOnLastWindowClosed(false);
    // A second session, used to read the operator's status after the operator's window is freed.
    std::unique_ptr<TDMClientTVLO> anna = LoggedOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"));
    for (const TMainClose &c : MainCloses()) {
        SCOPED_TRACE(c.Name);
        // Each close way may leave the window freed, so a new one is built when needed.
        if (!W)
            NewMain();
        Connect(OperatorEmail, QStringLiteral("pw-op"));
        ASSERT_NE(Console(), nullptr);
        const int opId = W->Session()->OwnUser().user_id;
        const TCrewLiveUser bob = Caller(QStringLiteral("bob@example.it"));
        W->LogOperatorCall(&bob, 11, 1);
        W->show();
        EXPECT_TRUE(LoopEndsWith(W, c));
        // The program then frees its main window: the log is written and the hub told.
        TWinSuperForm::Free(W);
        W = nullptr;
        EXPECT_EQ(LogFiles().size(), 1);
        QDir(Default.filePath(QStringLiteral("LOG"))).removeRecursively();
        QString xml;
        ASSERT_TRUE(anna->Wrapper()->GetUserInfoById(opId, xml));
        TCrewLiveUser op;
        CrewLiveUserFromXML(op, xml);
        EXPECT_EQ(op.status, 0);
        SetStartMode(tpNoAutLogon);
    }
    QApplication::setQuitOnLastWindowClosed(quitOnLast);
}

TEST_F(OperatorConsoleTest, LogFileNameFromTheTimeOfSaving)
{
    const struct
    {
        int H, M, S;
        const char *Name;
    } cases[] = {{14, 5, 9, "Log 03-03-2026 14 05 09.xml"},
                 {23, 59, 59, "Log 03-03-2026 23 59 59.xml"},
                 // At midnight the time is left out, as in every date-time text of the program.
                 {0, 0, 0, "Log 03-03-2026.xml"}};
    for (const auto &k : cases)
        EXPECT_EQ(TDialogOperatoreQuisma::LogFileName(EncodeDate(2026, 3, 3) + EncodeTime(k.H, k.M, k.S, 0)),
                  QString::fromUtf8(k.Name));
}

TEST_F(OperatorConsoleTest, AFailedSaveReachesTheCaller)
{
    Connect(OperatorEmail, QStringLiteral("pw-op"));
    // A console built by hand, so BeforeFree can be called directly and more than once.
    auto *c = static_cast<TDialogOperatoreQuisma *>(CreateOperatorConsole(W->Prg()));
    c->AfterCreate();
    // One logged call gives the save something to write.
    c->LogCall(Caller(QStringLiteral("bob@example.it")), 1, 1);
    // Files stand where the log folders should be: the default one and the user's own.
    QFile blocker(Default.filePath(QStringLiteral("LOG")));
    QFile own(DirDatiUtente() + QStringLiteral("LOG"));
    ASSERT_TRUE(QDir().mkpath(DirDatiUtente()));
    // Plain files at both folder paths make it impossible to create either folder.
    for (QFile *f : {&blocker, &own}) {
        ASSERT_TRUE(f->open(QIODevice::WriteOnly));
        f->close();
    }
    // With both places blocked, BeforeFree throws and keeps the log data, so a later attempt can
    // still write it.
    EXPECT_THROW(c->BeforeFree(), Exception);
    EXPECT_NE(c->CdsLogChiamate(), nullptr);
    ASSERT_TRUE(blocker.remove());
    ASSERT_TRUE(own.remove());
    // Once the folder can be made, the same log is written.
    c->BeforeFree();
    // After a successful save the log data set is released.
    EXPECT_EQ(c->CdsLogChiamate(), nullptr);
    EXPECT_EQ(LogFiles().size(), 1);
    TWinSuperForm::Free(c);
}

TEST_F(OperatorConsoleTest, ALogThatCannotBeWrittenInTheDefaultFolderGoesToTheUsersOwn)
{
    const TCrewLiveUser bob = Caller(QStringLiteral("bob@example.it"));
    const QString own = DirDatiUtente() + QStringLiteral("LOG");
    // The user's own folder starts empty so the file count below is exact.
    QDir(own).removeRecursively();
    // A file stands where the default's log folder should be: the log is written in the
    // user's data folder, and nothing is told.
    Connect(OperatorEmail, QStringLiteral("pw-op"));
    W->LogOperatorCall(&bob, 11, 1);
    // The blocker is made after log-on but before log-off, since the log is saved at log-off.
    QFile blocker(Default.filePath(QStringLiteral("LOG")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Boxes.Boxes.clear();
    Disconnect();
    EXPECT_EQ(W->OperatorConsole(), nullptr);
    // Falling back to the user's folder shows no box.
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
    const QStringList files = QDir(own).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QFile copy(QDir(own).filePath(files[0]));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    TDataPacket saved;
    ReadDataPacket(copy, saved);
    ASSERT_EQ(saved.Rows.size(), 1);
    EXPECT_EQ(saved.StrValue(0, QStringLiteral("Email")), QStringLiteral("bob@example.it"));

    // Neither can be written: told, with the error's caption.
    Connect(OperatorEmail, QStringLiteral("pw-op"));
    W->LogOperatorCall(&bob, 12, 1);
    // Replacing the user's folder with a file leaves neither place writable. The one box shown
    // then has the ERRORE caption and the not-saved sentence.
    ASSERT_TRUE(QDir(own).removeRecursively());
    QFile ownBlocker(own);
    ASSERT_TRUE(ownBlocker.open(QIODevice::WriteOnly));
    ownBlocker.close();
    Disconnect();
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("ERRORE"));
    EXPECT_TRUE(Boxes.Boxes[0].Text.contains(QStringLiteral("Il registro chiamate non è stato salvato."))) << Boxes.Boxes[0].Text.toStdString();
    // The blocker is removed so later tests can write in the user's folder.
    ownBlocker.remove();
}

TEST_F(OperatorConsoleTest, DoubleClickOnAnAddressCallsBack)
{
    Connect(OperatorEmail, QStringLiteral("pw-op"));
    TDialogOperatoreQuisma *c = Console();
    ASSERT_NE(c, nullptr);
    ASSERT_NE(W->WinVideoCall(), nullptr);
    const TCrewLiveUser bob = Caller(QStringLiteral("bob@example.it"));
    W->LogOperatorCall(&bob, 11, 0);
    // Resizing and processing events lays out the grid, so visualRect returns real cell
    // rectangles.
    c->resize(500, 400);
    QApplication::processEvents();

    const struct
    {
        int Column;
        QStringList Called;
    } cases[] = {{TCallLogModel::ColDataOra, {}},
                 {TCallLogModel::ColEsito, {}},
                 {TCallLogModel::ColEmail, {QStringLiteral("bob@example.it")}}};
    for (const auto &k : cases) {
        CalledBack.clear();
        const QRect cell = c->GrdLog->visualRect(c->LogModel()->index(0, k.Column));
        ASSERT_TRUE(cell.isValid()) << k.Column;
        DoubleClick(c->GrdLog->viewport(), cell.center());
        EXPECT_EQ(CalledBack, k.Called) << k.Column;
    }
}

TEST_F(OperatorConsoleTest, ClosingOnlyMinimizes)
{
    Connect(OperatorEmail, QStringLiteral("pw-op"));
    TDialogOperatoreQuisma *c = Console();
    ASSERT_NE(c, nullptr);
    const struct
    {
        const char *Case;
        std::function<void()> Do;
    } cases[] = {{"window manager close", [c] { c->close(); }},
                 {"minimize button", [c] { Click(c->BtnMinimize); }}};
    for (const auto &k : cases) {
        // Restored before each case so isMinimized reflects only that case's action.
        c->showNormal();
        QApplication::processEvents();
        k.Do();
        QApplication::processEvents();
        ASSERT_EQ(Console(), c) << k.Case;
        EXPECT_TRUE(c->isVisible()) << k.Case;
        EXPECT_TRUE(c->isMinimized()) << k.Case;
    }
}

} // namespace
