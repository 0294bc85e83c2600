// The session with the Tavelo service: every command the client sends is one method of it.
// It owns the media library wrapper and the session's timers, runs without widgets and
// reaches the windows only through TSessionWindows (the window library fills it) and the
// program module's message box, wait window and browser.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>

#include "DMProgramma.h"
#include "DM_ClientTVLOContacts.h"
#include "DM_ClientTVLOServices.h"
#include "DM_ClientTVLOFiles.h"
#include "TipiTVLO.h"

class ITavelo;
class TTVLWrapper;
class TSOAPAttachment;
class ITvlEventHandler;
class TDMClientTVLO;

// What the session asks of the window side. An unset slot behaves as "nothing shown":
// the dialogs count as cancelled or refused, no sound plays, no credentials are stored.
struct TSessionWindows
{
    // The log-on dialog, modal; User and Password hold the initial values and receive the
    // typed ones. True when closed with OK.
    std::function<bool(TDMPrg *Prg, int MainHwnd, QString &User, QString &Password)> LogOnDialog;
    // The remembered credentials, without any dialog or message.
    std::function<void(QString &User, QString &Password)> LoadLogOnInfo;
    // The terms at Url for acceptance (true: accepted) or for reading.
    std::function<bool(const QString &Url)> ShowTermsAndAccept;
    std::function<bool(const QString &Url)> ShowTermsReadOnly;
    // Plays a .wav file of the program folder.
    std::function<void(const QString &WavFile)> PlayRingSound;
    // The presence balloon at the bottom-right corner of the work area: RichText is the
    // escaped hint text, LongestLine the plain line the hint's width is measured by.
    std::function<void(TDMPrg *Prg, const QString &RichText, const QString &LongestLine)> ShowPresenceHint;
    // The add-contact dialog for that user name and alias; true when it added the contact.
    std::function<bool(TDMPrg *Prg, const QString &UserName, const QString &Alias)> AddWorkGroupUser;
    // The sharing dialog for a folder's loaded record; after OK with changes it sends the new
    // record itself. True when the service accepted it.
    std::function<bool(TDMClientTVLO *Session, TSharedInfo &Shared)> EditPermissions;
};
TSessionWindows &SessionWindows();
// Fills the unset slots with the window library's dialogs and sounds, and the program module's
// session factory (window library).
void InstallSessionWindows();

enum TSessionFlag : quint8 {
    sfLogOnDialog = 0x01,
    sfContactsRefresh = 0x02,
    sfContactTableRebuild = 0x04,
    sfServicesLoad = 0x08,
    sfServiceStatusUpdate = 0x10,
    // A log-on or a command runs (its local loops let no second one start).
    sfBusy = 0x20,
};

enum TCommandMessageKind { cmkWarning, cmkError, cmkInformation, cmkConfirmation, cmkCustom };

class TDMClientTVLO : public QObject, public IPrgSession
{
    Q_OBJECT

public:
    // Raises "L'Url configurato NON è corretto!\r\r<base URL>" when the endpoint or the
    // wrapper cannot be built.
    TDMClientTVLO(TDMPrg *Prg, const QString &BaseURL, const TAppInfoTVLO_OLD &AppInfo, ITvlEventHandler *Events);
    ~TDMClientTVLO() override;

    // IPrgSession
    QString BaseURL() const override { return FBaseURL; }
    QString UserName() const override { return FAuthInfo.NomeUtente; }

    QString EndPointURL() const { return FEndPointURL; }
    const TAuthInfoTVLO &AuthInfo() const { return FAuthInfo; }
    const TAppInfoTVLO_OLD &AppInfo() const { return FAppInfo; }
    const TCrewLiveUser &OwnUser() const { return FOwnUser; }
    const QString &Password() const { return FPassword; }
    unsigned StateFlags() const { return FStateFlags; }
    bool TermsRefused() const { return FTermsRefused; }
    bool LogOnCancelled() const { return FLogOnCancelled; }
    // The last log-on was authenticated but the media library's log-on failed; the automatic
    // log-on neither asks again nor tries again while it is set.
    bool MediaLogOnFailed() const { return FMediaLogOnFailed; }
    TTVLWrapper *Wrapper() const { return FWrapper.get(); }
    QStringList &LockedFiles() { return FLockedFiles; }

    QTimer TimerUserInLine;
    QTimer TimerReadOnly;
    QTimer TimerAutomaticLogOn;

    // The service call of a filled record: envelope out, reply in, auth record taken.
    // Returns the call's own result; on failure TiqState = acsError and the message shown.
    bool ExecCommand(TCommandTVLO &Command);
    void ShowCommandMessage(const QString &Text, TCommandMessageKind Kind);
    int MessageBox(const QString &Text, const QString &Caption, unsigned Flags);

    bool IsAlive(bool ShowMessage);
    bool CheckVersion();
    bool CheckTermsAtLogOn();
    bool ViewTerms();
    bool TermsAccepted();
    void WriteErrorLog(const QString &Text);

    void StartLogOn(TStartParamet Mode, std::function<void()> Callback);
    // After the connection to the service was lost: with the user name and the password
    // remembered, the automatic log-on starts again, silent while the service does not
    // answer, and logs on once it does; Callback as for StartLogOn.
    void ResumeAutomaticLogOn(std::function<void()> Callback);
    bool LogOn(const QString &UserName, const QString &Password, bool ShowDialog, const QString &AppXML);
    bool LogOff();
    void UserInLine();

    bool IsConnected() const;
    bool IsAdmin() const;
    bool IsInternetConnected() const;
    void ClearRetryFlags();

    // Contacts and presence (DM_ClientTVLOContacts.cpp).
    bool RefreshContacts();
    bool GetAliases(QStringList &List);
    bool SetAliases(const QString &Text);
    QString BuildAliasList(const QString &UserName, const QString &Alias);
    bool SaveAlias(const QString &UserName, const QString &Alias);
    QString ContactAlias(const QString &UserName);
    bool FindContact(const QString &UserName);
    bool IsUnsubscribedContact();
    bool NeedsInvitation(const QString &UserName);
    bool AddContact(const QString &UserName, const QString &Alias);
    bool DeleteContact(const QString &UserName);
    bool Invite(const QString &Email, bool ShowConfirmation);
    void AskInvite(const QString &Email);
    bool OfferAddContact(const TCrewLiveUser &User);
    bool CanInvite(const TCrewLiveUser &User) const;
    bool SendEmail(const QString &Email, const QString &Subject, const QString &Text);
    QString SenderName(const TCrewLiveUser &User);
    QString ContactUserNames(const QString &Separator);
    bool RenameNickName();
    bool ChangeStatus();
    static QString PresenceText(int Status);
    // The contacts and pending subscriptions; closed until the first reload, closed at log-off.
    TContactTable TblWorkGroupUsers;

    // The shared space (DM_ClientTVLOFiles.cpp).
    bool ListFolder(QString &Listing, const QString &Folder);
    bool ListAllUsersFolders(QString &Listing);
    bool MakeDirectory(const QString &Path);
    bool RenameDirectory(const QString &OldPath, const QString &NewPath);
    bool DeleteDirectory(const QString &Path);
    bool RenameFile(const QString &OldPath, const QString &NewPath);
    bool DeleteFile(const QString &Path);
    // Loads (aiLoad) or writes (aiSave, aiRemove) a folder's sharing record; Shared is replaced
    // by the service's record only when the service accepted.
    bool ExchangeSharing(TSharedInfo &Shared, TActionInfo Action);
    // Loads the folder's sharing, lets the user edit it and sends it back; true when a changed
    // sharing was sent and the service accepted it.
    bool EditPermissions(const QString &Folder);
    bool CheckOperation();
    bool CanWrite(const QString &Path, bool Silent);
    // The explorer of the space run as the save or the open dialog (window library).
    // RemoteFileName is the proposal on entry and the chosen path on exit; the save dialog
    // asks again until a writable path is chosen or it is cancelled.
    bool SaveAsDialog(QString &RemoteFileName, const QString &Caption, const QString &Filter, const QString &DefaultExt);
    bool OpenFileDialog(QString &RemoteFileName, const QString &Caption, const QString &Filter);
    // The callers show the wait window; these two only change its text. A refused or failed
    // download leaves LocalFile as it was.
    bool DownloadFile(const QString &RemotePath, const QString &LocalFile, TFileProperties &Props);
    bool UploadFile(const QString &RemotePath, const QString &LocalFile, int FileType, const QString &Info);
    bool LockFile(const QString &Path, bool Remember);
    void UnlockFile(const QString &Path, bool Forget);
    void AddLockedFile(const QString &Path);
    void RemoveLockedFile(const QString &Path);
    // TimerReadOnly's tick: one lock command renews every remembered lock.
    void RenewLocks();
    bool IsForeignPath(const QString &Path, QString &Owner) const;
    bool IsConfirmedContact(const QString &Owner);
    bool GetUserList(QString &Text);
    bool RefreshUsers();
    const TServerSummary &ServerSummary() const { return FServerSummary; }
    TArchivioTable TblArchivio;
    TUtentiTable TblUtenti;

    // The maker's services list (DM_ClientTVLOServices.cpp): the fetch, the load (at most
    // every ten minutes, else only the presences), the presence of each service.
    bool GetQuismaServices(QString &Services);
    bool LoadServices(QString &Message, bool ShowMessage);
    bool LoadServices(bool ShowMessage)
    {
        QString message;
        return LoadServices(message, ShowMessage);
    }
    void UpdateServiceStatuses();
    // Fields made from the list; Tag holds the minute of the day of the last load (0: none).
    TServicesTable TblQUISMAServices;

    void CreateWrapper();
    void FreeWrapper();

    // The automatic log-on's tick.
    void AutomaticLogOnTick();

signals:
    // The service says that a folder of the shared file space that this user sees changed:
    // its path in this user's view ("Tavelo:\\@crewNet\\" when the folders that contacts
    // share with the user changed).
    void FileSpaceChanged(const QString &Folder);

private:
    std::shared_ptr<ITavelo> GetService() const;
    // Steps 2 to 9 of a plain command; true when it ran to its end.
    bool RunCommand(TCommandTVLO &C, TTypeCommandTVLO Command, bool ShowInfo = true);
    // ReadCommand of a reply's text; a large one is read while the windows keep repainting.
    static void ReadReply(TCommandTVLO &Reply, const AnsiString &Text);
    bool LogOnOnce(QString &UserName, QString &Password, bool ShowDialog, const TAppInfoTVLO &App, bool &Retry);
    // The media library's log-on with the own user taken from it; false on any failure.
    bool LogOnMediaLibrary(const QString &UserName, const QString &Password);
    // Out of the media library when it is still logged in, whatever the library says.
    void LeaveMediaLibrary();
    bool LoadIntegrityKey();
    void OpenPage(const QString &Url);
    void CloseSessionTables();
    // Contacts: a command with its parameters (the call's own result; raises on failure), the
    // enumeration of the library's contacts, one row's write, one reload, the announcement.
    bool RunContactCommand(TCommandTVLO &C, TTypeCommandTVLO Command, const QString &P1 = QString(),
                           const QString &P2 = QString(), const QString &P3 = QString(), const QString &P4 = QString());
    bool EnumerateContacts(const TContactRowCallback &Callback);
    void UpdateContactRow(const TVLUSER &User, const QUISMADATA &Quisma, const TContactRelation &Relation);
    bool RefreshContactsOnce();
    // Shared space: a plain command with up to two parameters, TiqInfo shown unless told not to.
    bool RunFilesCommand(TTypeCommandTVLO Command, const QString &P1, const QString &P2 = QString(), bool ShowInfo = true);
    bool CheckOwner(const QString &RemotePath);
    // A transfer: its command made after the rights check, each step shown in the wait window
    // (false when the check stops it); then sent with its attachment, the reply read into C and
    // the authentication taken over (the call's result).
    bool BeginTransfer(TCommandTVLO &C, TTypeCommandTVLO Command, const QString &RemotePath, const QString &CheckText,
                       const QString &RunText);
    bool SendTransfer(TCommandTVLO &C, TSOAPAttachment *&Attachment);
    void AnnouncePresence(const TPresenceSnapshot &Changes, bool FirstLoad);

    TDMPrg *FPrg;
    QString FBaseURL;
    QString FEndPointURL;
    TAppInfoTVLO_OLD FAppInfo;
    TAuthInfoTVLO FAuthInfo;
    TServerSummary FServerSummary;
    QString FPassword;
    TCrewLiveUser FOwnUser;
    unsigned FStateFlags = 0;
    bool FContactsRefreshAgain = false;
    bool FTermsRefused = false;
    bool FLogOnCancelled = false;
    bool FMediaLogOnFailed = false;
    bool FKeyMissingShown = false;
    std::function<void()> FLogOnCallback;
    QStringList FLockedFiles;
    std::unique_ptr<TTVLWrapper> FWrapper;
    ITvlEventHandler *FEvents;
};
