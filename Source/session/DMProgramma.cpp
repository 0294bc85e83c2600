/*
 * Holds the program-wide state: its constants, the program and data folders, the settings record,
 * page addresses, the window side, and the TDMPrg module. DMProgrammaStartup fixes the folders;
 * DirProgramma stays empty until it has run, and ReadDirDefault relies on it. Settings travel as
 * one XML element kept in the per-version registry key: loading starts from defaults computed from
 * the work area, and any failure returns to them. TDMPrg::DataModuleCreate runs Init once. Init
 * builds the tray icon, the session and the hint manager through the factories in Parts, and
 * FreeParts drops them.
 */
#include "DMProgramma.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <exception>

#include "Funzioni.h"
#include "MessageBox.h"
#include "RegistryDefault.h"
#include "SysText.h"
#include "UrlOpener.h"

const QString ProgramName = QStringLiteral("Tavelo");
const QString ProgramVersionStr = QStringLiteral("5.00e");
// The numeric form used by ProgramAppInfo and the QS_VERSIONE placeholder.
const double ProgramVersion = 5.05;
const QString ProgramVersionText = QStringLiteral("Tavelo vers.5.00e");
// The per-version key: Parameters, DirDefault, DirProgramma and URLServerTVLO live here.
const QString KeyTaveloVersion = QStringLiteral("\\SOFTWARE\\QUISMA\\Tavelo\\5.00");
const QString KeyTavelo = QStringLiteral("\\SOFTWARE\\QUISMA\\Tavelo");
const QString DefaultURLServerTVLO = QStringLiteral("http://127.0.0.1:17080");
const QString ServerDll = QStringLiteral("Tavelo_SERVER.dll");
const QString BrowserFailedText = QStringLiteral("ATTENZIONE! Non riesco ad avviare un BROWSER per Internet.");

namespace {

// Set only by DMProgrammaStartup; each ends with '/'.
QString g_dirProgramma;
QString g_dirDatiProgramma;

// In the same order as positions(), so index 2 names S.WrkSpc and its attributes WrkSpcLeft,
// WrkSpcTop and WrkSpcStatus.
const char *const PositionNames[] = {"Main", "Messages", "WrkSpc", "RmtDsk", "ShdDsk"};

TFormPosition *positions(TProgramSetting &S, int I)
{
    TFormPosition *all[] = {&S.Main, &S.Messages, &S.WrkSpc, &S.RmtDsk, &S.ShdDsk};
    return all[I];
}

const TFormPosition *positions(const TProgramSetting &S, int I)
{
    // Reuses the non-const overload; nothing is written through it.
    return positions(const_cast<TProgramSetting &>(S), I);
}

QString attrText(const pugi::xml_node &Node, const char *Name)
{
    return QString::fromUtf8(Node.attribute(Name).value());
}

// Returns false, leaving Value untouched, when the attribute is missing or is not an integer, so
// callers keep their defaults.
bool attrInt(const pugi::xml_node &Node, const QString &Name, int &Value)
{
    const QByteArray name = Name.toUtf8();
    const pugi::xml_attribute a = Node.attribute(name.constData());
    return a && TryStrToInt(QString::fromUtf8(a.value()), Value);
}

// Collects pugixml's output as UTF-8 bytes, which are then turned into a QString.
struct TStringWriter : pugi::xml_writer
{
    QByteArray Data;
    void write(const void *data, size_t size) override { Data.append(static_cast<const char *>(data), qsizetype(size)); }
};

// Used when no window side is set: no wait display, no focus to keep or restore.
class TNoWindowSide final : public IPrgWindowSide
{
public:
    void ShowWait(const QString &, const QString &, int, int) override {}
    void UpdateWaitMessage(const QString &) override {}
    void HideWait() override {}
    QObject *FocusedWindow() override { return nullptr; }
    void RestoreFocus(QObject *) override {}
};

IPrgWindowSide *g_windowSide = nullptr;

QSize workAreaSize()
{
    QRect r;
    GetWorkArea(r);
    return r.size();
}

} // namespace

// ---- the settings record ----

void TFormPosition::SetStatusText(int Value)
{
    // EnumValueDef is given the current Status as its fallback value.
    Status = TWindowState(EnumValueDef(TypeInfoWindowState, Value, Status));
}

void TProgramSetting::SetParLogOn(int Value)
{
    PARLOGON = TStartParamet(EnumValueDef(TypeInfoStartParamet, Value, PARLOGON));
}

TFormPosition *TProgramSetting::PositionOf(const QString &ClassName)
{
    // In the same order as positions(); an unknown class name gets nullptr.
    static const char *const classes[] = {"TWinMain", "TWinMessages", "TWinWorkSpace", "TWinRemoteDesktop",
                                          "TWinSharedDesktop"};
    for (int i = 0; i < 5; ++i) {
        if (ClassName == QLatin1String(classes[i]))
            return positions(*this, i);
    }
    return nullptr;
}

void InitProgramSetting(TProgramSetting &S, const QSize &WorkArea)
{
    const int w = WorkArea.width();
    const int h = WorkArea.height();
    // Everything else in the record goes back to its defaults first. For a 1200x800 work area,
    // Messages lands at (600,0), WrkSpc at (400,200), and RmtDsk and ShdDsk at (400,266).
    S = TProgramSetting();
    S.Main = {0, 0, wsNormal};
    S.Messages = {w / 2, 0, wsNormal};
    S.WrkSpc = {w / 3, h / 4, wsNormal};
    S.RmtDsk = {w / 3, h / 3, wsNormal};
    S.ShdDsk = {w / 3, h / 3, wsNormal};
}

QString ProgramSettingToXML(const TProgramSetting &S)
{
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("Tavelo");
    auto put = [&root](const QString &Name, const QString &Value) {
        root.append_attribute(Name.toUtf8().constData()).set_value(Value.toUtf8().constData());
    };
    put(QStringLiteral("PARLOGON"), QString::number(int(S.PARLOGON)));
    // Stored as "-1" or "0".
    put(QStringLiteral("Vibrazione"), S.Vibrazione ? QStringLiteral("-1") : QStringLiteral("0"));
    for (int i = 0; i < 5; ++i) {
        const TFormPosition *p = positions(S, i);
        const QString name = QLatin1String(PositionNames[i]);
        put(name + QLatin1String("Left"), QString::number(p->Left));
        put(name + QLatin1String("Top"), QString::number(p->Top));
        put(name + QLatin1String("Status"), QString::number(int(p->Status)));
    }
    put(QStringLiteral("AVCallConfig"), S.AVCallConfig);
    TStringWriter out;
    // Raw output with no declaration: one element, <Tavelo .../>, carrying every value as an
    // attribute.
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return QString::fromUtf8(out.Data);
}

void ProgramSettingFromXML(const QString &Text, TProgramSetting &S, const QSize &WorkArea)
{
    // Defaults go in first, so a missing or unreadable attribute keeps its default, and empty text
    // gives all defaults.
    InitProgramSetting(S, WorkArea);
    const QString text = TrimText(Text);
    if (text.isEmpty())
        return;
    try {
        pugi::xml_document doc;
        // A parse failure goes to the catch below like any other error.
        if (!LoadXMLDocument(text, doc))
            throw Exception(QStringLiteral("Parameters"));
        const pugi::xml_node root = doc.document_element();
        int n = 0;
        if (attrInt(root, QStringLiteral("PARLOGON"), n))
            S.SetParLogOn(n);
        bool vib = true;
        // A missing or unreadable value means true.
        S.Vibrazione = TryStrToBool(attrText(root, "Vibrazione"), vib) ? vib : true;
        for (int i = 0; i < 5; ++i) {
            TFormPosition *p = positions(S, i);
            const QString name = QLatin1String(PositionNames[i]);
            if (attrInt(root, name + QLatin1String("Left"), n))
                p->Left = n;
            if (attrInt(root, name + QLatin1String("Top"), n))
                p->Top = n;
            if (attrInt(root, name + QLatin1String("Status"), n))
                p->SetStatusText(n);
        }
        // A missing attribute gives an empty string.
        S.AVCallConfig = attrText(root, "AVCallConfig");
    } catch (...) {
        // Any error throws away the values read so far.
        InitProgramSetting(S, WorkArea);
    }
}

// ---- formats and the program folder ----

const TProgramFormats &ProgramFormats()
{
    static const TProgramFormats formats = [] {
        TProgramFormats f;
        f.LongMonthNames = {
            QStringLiteral("Gennaio"), QStringLiteral("Febbraio"), QStringLiteral("Marzo"),
            QStringLiteral("Aprile"),  QStringLiteral("Maggio"),   QStringLiteral("Giugno"),
            QStringLiteral("Luglio"),  QStringLiteral("Agosto"),   QStringLiteral("Settembre"),
            QStringLiteral("Ottobre"), QStringLiteral("Novembre"), QStringLiteral("Dicembre"),
        };
        for (const QString &m : f.LongMonthNames)
            f.ShortMonthNames << PadString(m, 3, QLatin1Char(' '));
        return f;
    }();
    return formats;
}

QString PadString(const QString &Text, int Length, QChar Fill)
{
    if (Length <= 0)
        return QString();
    // Cuts the text, then pads it: ("Maggio",3) gives "Mag", and ("ab",3) gives "ab" followed by
    // one Fill.
    return Text.left(Length).leftJustified(Length, Fill);
}

const QString &DirProgramma()
{
    return g_dirProgramma;
}

const QString &DirDatiProgramma()
{
    return g_dirDatiProgramma;
}

QString DirDatiUtente()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // A fallback for when Qt names no location. The result always ends with '/'.
    if (folder.isEmpty())
        folder = QDir::homePath() + QStringLiteral("/.local/share/tavelo");
    return FolderWithoutBackslash(folder) + QLatin1Char('/');
}

bool FolderCanBeWritten(const QString &Folder)
{
    if (Folder.trimmed().isEmpty())
        return false;
    QFileInfo info(QDir::cleanPath(QDir(Folder).absolutePath()));
    // Walks up to the nearest folder that exists, since a missing folder can be made where its
    // parent is writable. For /home/u/new/sub with only /home/u present, /home/u is the one
    // checked. Reaching the root without finding one gives false.
    while (!info.exists()) {
        const QString parent = info.absolutePath();
        if (parent == info.absoluteFilePath())
            return false;
        info = QFileInfo(parent);
    }
    return info.isDir() && info.isWritable();
}

// The installed layout's data folder, relative to the folder of the programs (set by the
// build from its installation folders).
#ifndef TAVELO_DATA_FROM_BIN
#define TAVELO_DATA_FROM_BIN "../share/tavelo"
#endif

QString FindProgramDataFolder(const QString &ProgramFolder)
{
    const auto holdsData = [](const QString &Folder) {
        // A folder counts as the data folder when it holds at least one .wav file.
        return !QDir(Folder).entryList({QStringLiteral("*.wav")}, QDir::Files).isEmpty();
    };
    if (holdsData(ProgramFolder))
        return ProgramFolder;
    const QString installed = QDir::cleanPath(QDir(ProgramFolder).filePath(QStringLiteral(TAVELO_DATA_FROM_BIN)));
    // cleanPath dropped the trailing '/', so it is added back.
    if (holdsData(installed))
        return installed + QLatin1Char('/');
    // Neither candidate holds data: the program folder is kept.
    return ProgramFolder;
}

void DMProgrammaStartup(const QString &ProgramFile)
{
    // An empty ProgramFile means the running executable.
    const QFileInfo exe(ProgramFile.isEmpty() ? QCoreApplication::applicationFilePath() : ProgramFile);
    g_dirProgramma = FolderWithoutBackslash(exe.absolutePath()) + QLatin1Char('/');
    g_dirDatiProgramma = FindProgramDataFolder(g_dirProgramma);
    RegWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("DirProgramma"), g_dirProgramma);
    RegWriteString(HKEY_CURRENT_USER, KeyTavelo, QStringLiteral("VersioneRegistry"), QStringLiteral("5.00"));
}

// ---- page addresses ----

QString UrlEncodeText(const QString &Text)
{
    static const char hex[] = "0123456789ABCDEF";
    QString out;
    // Works on the bytes of ToAnsi's text. Letters, digits and @!$'()*-._ stay as they are, a
    // space becomes '+', and any other byte becomes %XX in upper case: "a b/c" gives "a+b%2Fc".
    for (const char c : ToAnsi(Text)) {
        const unsigned char b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '@' || b == '!'
            || b == '$' || b == '\'' || b == '(' || b == ')' || b == '*' || b == '-' || b == '.' || b == '_') {
            out += QLatin1Char(char(b));
        } else if (b == ' ') {
            out += QLatin1Char('+');
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(hex[b >> 4]);
            out += QLatin1Char(hex[b & 15]);
        }
    }
    return out;
}

QString ServerPageUrl(const QString &BaseURL, const QString &Page, const QString &Extra)
{
    // Extra goes between the user-name parameter and the program-folder parameter.
    return BaseURL + QLatin1Char('/') + ServerDll + PrefixChar(Page, QLatin1Char('/'))
           + UrlQueryParam(QStringLiteral("QS_PROGRAM_NAME"), true)
           + UrlQueryParam(QStringLiteral("QS_VERSIONE"), false)
           + UrlQueryParam(QStringLiteral("QS_VERSIONESTR"), false)
           + UrlQueryParam(QStringLiteral("QS_NOMEUTENTE"), false) + PrefixChar(Extra, QLatin1Char('&'))
           + UrlQueryParam(QStringLiteral("QS_DIRPROGRAMMA"), false);
}

QString ExpandUrlPlaceholders(const QString &Url, const QString &UserName, const QString &ProgramFolder)
{
    QString url = Url;
    // Case-insensitive; the program name goes in as it is, while the other values are URL-encoded.
    url.replace(DollarPlaceholder(QStringLiteral("QS_PROGRAM_NAME")), ProgramName, Qt::CaseInsensitive);
    url.replace(DollarPlaceholder(QStringLiteral("QS_VERSIONE")), UrlEncodeText(FloatToStr(ProgramVersion)),
                Qt::CaseInsensitive);
    url.replace(DollarPlaceholder(QStringLiteral("QS_VERSIONESTR")), UrlEncodeText(ProgramVersionStr),
                Qt::CaseInsensitive);
    url.replace(DollarPlaceholder(QStringLiteral("QS_NOMEUTENTE")), UrlEncodeText(UserName), Qt::CaseInsensitive);
    url.replace(DollarPlaceholder(QStringLiteral("QS_DIRPROGRAMMA")), UrlEncodeText(ProgramFolder),
                Qt::CaseInsensitive);
    return url;
}

// ---- the window side ----

IPrgWindowSide *PrgWindowSide()
{
    static TNoWindowSide none;
    // Never null, so callers use the result without checking.
    return g_windowSide ? g_windowSide : &none;
}

bool HasPrgWindowSide()
{
    return g_windowSide != nullptr;
}

// Returns the side it replaces, so a caller can put it back.
IPrgWindowSide *SetPrgWindowSide(IPrgWindowSide *Side)
{
    IPrgWindowSide *previous = g_windowSide;
    g_windowSide = Side;
    return previous;
}

int RegisterProgramMessage(const QString &Name)
{
    // A name keeps one number: registerEventType runs only the first time that name is seen.
    static QHash<QString, int> numbers;
    auto it = numbers.find(Name);
    if (it == numbers.end())
        it = numbers.insert(Name, QEvent::registerEventType());
    return it.value();
}

// ---- the module ----

TPrgParts &TDMPrg::DefaultParts()
{
    // One object for the process; a module made by this constructor takes its Parts from it.
    static TPrgParts parts;
    return parts;
}

TDMPrg::TDMPrg(IPrgMainWindow *MainWindow) : Parts(DefaultParts()), FMainWindow(MainWindow)
{
    // An empty size puts every window at 0,0 until LoadParameters runs.
    InitProgramSetting(FSettings, QSize());
}

TDMPrg::~TDMPrg()
{
    FreeParts();
}

void TDMPrg::FreeParts()
{
    FSession.reset();
    FTrayIcon.reset();
    FHintManager.reset();
    FModalForms.clear();
}

TAppInfoTVLO_OLD TDMPrg::ProgramAppInfo()
{
    TAppInfoTVLO_OLD a;
    a.AppType = apTavelo;
    a.Version = ProgramVersion;
    a.VersionStr = ProgramVersionStr;
    return a;
}

void TDMPrg::DataModuleCreate()
{
    // Set before Init, so a failed start is not attempted again.
    if (FCreated)
        return;
    FCreated = true;
    try {
        Init();
        LoadParameters(FSettings);
    } catch (const Exception &e) {
        ShowMessageBox(e.Message(), QStringLiteral("ERRORE"), MB_ICONERROR);
        throw;
    } catch (const std::exception &e) {
        ShowMessageBox(QString::fromLocal8Bit(e.what()), QStringLiteral("ERRORE"), MB_ICONERROR);
        throw;
    }
}

void TDMPrg::DataModuleDestroy()
{
    // Done runs at most once.
    if (FDone)
        return;
    FDone = true;
    Done();
}

void TDMPrg::Init()
{
    FFirstRunOfVersion = false;
    FPrivateMessage = RegisterProgramMessage(QStringLiteral("MSG_PRIVATOTavelo"));
    FModalForms.clear();

    QString folder;
    ReadDirDefault(folder);

    // The key's unnamed value holds the last version that ran. A different one, or an empty one on
    // a first run, sets FFirstRunOfVersion.
    const QString oldVersion = RegistryReadString(HKEY_CURRENT_USER, KeyTaveloVersion, QString());
    RegistryWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QString(), ProgramVersionText);
    if (oldVersion != ProgramVersionText)
        VersionChanged(oldVersion, ProgramVersionText);

    // The tray icon clears the main window's own popup menu itself, once it has an icon.
    if (!FTrayIcon && Parts.CreateTrayIcon)
        FTrayIcon = Parts.CreateTrayIcon(*this, FMainWindow ? FMainWindow->TrayMenu() : nullptr);

    // The session is made only once. url starts as DefaultURLServerTVLO and may be replaced by the
    // stored value.
    if (!FSession) {
        QString url = DefaultURLServerTVLO;
        RegReadString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("URLServerTVLO"), url);
        // Each factory is optional; a missing one leaves its part empty.
        if (Parts.CreateSession)
            FSession = Parts.CreateSession(*this, url, ProgramAppInfo(), FMainWindow ? FMainWindow->EventHandler() : nullptr);
    }

    if (!FHintManager && Parts.CreateHintManager)
        FHintManager = Parts.CreateHintManager(*this);
}

void TDMPrg::Done()
{
    FreeParts();
}

void TDMPrg::VersionChanged(const QString &OldVersion, const QString &NewVersion)
{
    FFirstRunOfVersion = true;
}

void TDMPrg::LoadParameters(TProgramSetting &S)
{
    ProgramSettingFromXML(RegistryReadString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("Parameters")), S,
                          workAreaSize());
}

void TDMPrg::SaveParameters(const TProgramSetting &S)
{
    RegistryWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("Parameters"), ProgramSettingToXML(S));
}

void TDMPrg::ReadDirDefault(QString &Folder)
{
    const QString own = DirDatiUtente();
    const QString value = QStringLiteral("DirDefault");
    // Preset, so a missing value gives the user's own data folder.
    Folder = own;
    RegReadString(HKEY_CURRENT_USER, KeyTaveloVersion, value, Folder);
    // The program folder was the default of earlier versions: an installed program's folder
    // is not the user's to write, and a build's holds the programs.
    const auto same = [](const QString &A, const QString &B) {
        return QDir::cleanPath(QDir(A).absolutePath()) == QDir::cleanPath(QDir(B).absolutePath());
    };
    // A stored program folder is replaced in the registry as well. An unwritable folder is
    // replaced only for this run.
    if (!DirProgramma().isEmpty() && same(Folder, DirProgramma())) {
        Folder = own;
        RegWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, value, own);
    } else if (!FolderCanBeWritten(Folder)) {
        Folder = own;
    }
}

bool TDMPrg::ModifyStartParameters()
{
    if (!Parts.ExecuteOptions)
        return false;
    QString nickName;
    int logOn = FSettings.PARLOGON;
    int status = 0;
    const bool ok = Parts.ExecuteOptions(FMainWindow ? FMainWindow->MainForm() : nullptr, nickName, logOn, status, 2, 0);
    // Saved, with a message, only when the dialog was confirmed and the log-on setting actually
    // changed.
    if (ok && logOn != FSettings.PARLOGON) {
        FSettings.SetParLogOn(logOn);
        SaveParameters(FSettings);
        ShowMessageBox(QStringLiteral("Parametri di avvio modificati con successo"), QStringLiteral("ATTENZIONE"),
                       MB_ICONINFORMATION);
    }
    return ok;
}

int TDMPrg::ShowMessageBox(const QString &Text, const QString &Caption, unsigned Flags)
{
    return ShowProgramMessageBox(Text, Caption, Flags);
}

int ShowProgramMessageBox(const QString &Text, const QString &Caption, unsigned Flags)
{
    IPrgWindowSide *side = PrgWindowSide();
    // The wait display is hidden, and pending events are handled, before the modal box appears.
    side->HideWait();
    QCoreApplication::processEvents();
    // The focus window may be closed while the box is up: a guarded pointer tells.
    const QPointer<QObject> focus = side->FocusedWindow();
    // Task-modal and topmost are always added to the caller's flags.
    const int result = MessageBoxPresenter()->ShowMessage(Text, Caption, Flags | MB_TASKMODAL | MB_TOPMOST);
    if (focus)
        PrgWindowSide()->RestoreFocus(focus.data());
    return result;
}

void TDMPrg::OpenServerPage(const QString &Page, const QString &Extra)
{
    // With no session the base URL is empty.
    OpenBrowser(ServerPageUrl(FSession ? FSession->BaseURL() : QString(), Page, Extra));
}

void TDMPrg::OpenBrowser(const QString &Url)
{
    ShowHourglass();
    // Placeholders are filled in just before the page opens, with the session's current user name.
    const QString url = ExpandUrlPlaceholders(Url, FSession ? FSession->UserName() : QString(), DirProgramma());
    if (!UrlOpener()->OpenUrl(url))
        ShowMessageBox(BrowserFailedText, QStringLiteral("ERRORE"), MB_ICONERROR);
}

void TDMPrg::RefreshMain()
{
    if (FMainWindow)
        FMainWindow->RefreshMain();
}
