/*
 * Runs the explorer window over the user's shared file space and the free routines it uses. A
 * listing from the session is read into rows, put in order, and held in three in-memory datasets:
 * TblFileXML is the master copy, TblCartelle the folders and TblFile the files of the current
 * folder. Each dataset tells its views of changes through DataChanged and CursorChanged, held back
 * while its controls are disabled, so a reload disables all three, loads, puts back the folder and
 * file that were current, then enables them again and resorts the file list once. By its mode the
 * same window is an explorer or a save, open, delete or folders-only dialog, and it creates,
 * renames, deletes and shares through the session. A drag out first downloads a local copy into a
 * private folder of this process and removes it a while later; a drop from the desktop uploads
 * each local file into the current folder.
 */
#include "WExplorerTVLO.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QItemSelectionModel>
#include <QMimeData>
#include <QMimeDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QStatusBar>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <unistd.h>

#include "CallWait.h"
#include "DM_ClientTVLO.h"
#include "DataPacket.h"
#include "DlgSetFileName.h"
#include "WSuperForm.h"
#include "DlgWait.h"
#include "ExplorerListing.h"
#include "Funzioni.h"
#include "HtmlLabel.h"
#include "KwDragDrop.h"
#include "MessageBox.h"
#include "PartFiles.h"
#include "XMLFunzioni.h"

namespace {

// The name the root row is given in place of the one in the listing (see ApplyListing's prepare
// step).
const QString sTaveloRoot = QStringLiteral("Tavelo");
// The drive part at the head of CurrentPath; SetItemTvCartelle joins it to the folder path with a
// backslash.
const QString sTaveloDrive = QStringLiteral("Tavelo:");
// The second part of a path that stands for the shared root: LocatePath and FolderIdOfPath compare
// it case-insensitively, IsInContactGroupArea case-sensitively.
const QString sCrewNet = QStringLiteral("@crewNet");
const QString sOggetti = QStringLiteral("Oggetti: ");
const QString sErroreApertura = QStringLiteral("Si è verificato un errore durante l'apertura dello spazio Tavelo!");
const QString sErroreCaption = QStringLiteral("ERRORE");
const QString sAttenzioneCaption = QStringLiteral("ATTENZIONE");
const QString sNessunaCartellaCopie =
    QStringLiteral("Impossibile copiare il file: la cartella privata delle copie non può essere creata.");
// Pairs of "description|mask": SetFilter falls back on this one when it is given a blank filter,
// which yields a single combo item.
const QString sDefaultFilter = QStringLiteral("Tutti i files (*.*)|*.*");

// The fields of the index "IdParent; TipoFile; FileName; IdFile" of one row, taken out once so
// that a sort of many rows compares plain numbers, and names only where the numbers tie.
struct TPrimarioKey
{
    // The fields are copied out of the row, except the name: that is held by pointer, so the row
    // must stay where it is for as long as the key is compared.
    int IdParent;
    int Tipo;
    int IdFile;
    // Points into the row's own string; no copy of the name is made for each key.
    const QString *FileName;

    explicit TPrimarioKey(const TExplorerRow &R)
        : IdParent(R.IdParent), Tipo(R.Tipo()), IdFile(R.IdFile), FileName(&R.FileName)
    {
    }

    // Compares in the same order as PrimarioLess: parent id, then kind, then the name
    // case-sensitively, and the id only when the names are the same.
    bool operator<(const TPrimarioKey &B) const
    {
        if (IdParent != B.IdParent)
            return IdParent < B.IdParent;
        if (Tipo != B.Tipo)
            return Tipo < B.Tipo;
        // A plain, case-sensitive compare by code unit, so "Zeta" sorts before "alfa".
        const int c = FileName->compare(*B.FileName);
        if (c != 0)
            return c < 0;
        return IdFile < B.IdFile;
    }
};

// The index "IdParent; TipoFile; FileName; IdFile".
bool PrimarioLess(const TExplorerRow &A, const TExplorerRow &B)
{
    // Makes two throwaway keys for each comparison; SortedPrimario builds them once per row
    // instead.
    return TPrimarioKey(A) < TPrimarioKey(B);
}

// The rows in the order of PrimarioLess, rows that tie in the order they came in: the keys
// are sorted, not the rows, which are moved once into place.
QList<TExplorerRow> SortedPrimario(QList<TExplorerRow> Rows)
{
    // A row's key paired with its place in the input, which both breaks ties and says which row to
    // move afterwards.
    struct TEntry
    {
        TPrimarioKey Key;
        qsizetype Row;
    };
    std::vector<TEntry> entries;
    // The keys hold pointers into Rows, so Rows must not be changed until the last comparison is
    // done.
    entries.reserve(size_t(Rows.size()));
    for (qsizetype i = 0; i < Rows.size(); ++i)
        entries.push_back({TPrimarioKey(Rows.at(i)), i});
    // The row's place breaks ties, which makes the sort a stable one.
    const auto less = [](const TEntry &A, const TEntry &B) {
        if (A.Key < B.Key)
            return true;
        // A tie of keys falls back on the input place, so rows equal under PrimarioLess keep their
        // incoming order.
        return !(B.Key < A.Key) && A.Row < B.Row;
    };
    // The service sends the tree in this order but for a few rows at the end (the contacts'
    // root): the rows in order are kept as they stand and the rest merged into them.
    const auto inOrder = std::is_sorted_until(entries.begin(), entries.end(), less);
    // Rows already fully in order are handed back untouched, with no moves.
    if (inOrder == entries.end())
        return Rows;
    std::sort(inOrder, entries.end(), less);
    // inplace_merge keeps the stability that the tie-break on Row gives both halves.
    std::inplace_merge(entries.begin(), inOrder, entries.end(), less);
    QList<TExplorerRow> sorted;
    sorted.reserve(Rows.size());
    for (const TEntry &e : entries)
        sorted.append(std::move(Rows[e.Row]));
    return sorted;
}

// The index of the folders: "TipoFile; FileName".
bool FolderLess(const TExplorerRow &A, const TExplorerRow &B)
{
    // Orders folders by kind first, so rows of a lower kind (root, shared root) come ahead of
    // plain folders, and then by name case-sensitively.
    if (A.Tipo() != B.Tipo())
        return A.Tipo() < B.Tipo();
    return A.FileName.compare(B.FileName) < 0;
}

// "0.##" and "#.##": at most two decimals, no trailing zeros; "#" drops a lone zero before the
// decimal separator, "0" keeps it.
QString FormatFloat2(double V, bool KeepZero)
{
    // Starts from two fixed decimals. Examples: 1.5 gives "1.50" then "1.5"; 2.0 gives "2.00" then
    // "2".
    QString s = QString::number(V, 'f', 2);
    if (s.contains(QLatin1Char('.'))) {
        // Zeros are trimmed only when there is a decimal point, so "100" keeps its zeros.
        while (s.endsWith(QLatin1Char('0')))
            s.chop(1);
        if (s.endsWith(QLatin1Char('.')))
            s.chop(1);
    }
    // A tiny negative such as -0.001 rounds to "-0.00", which is trimmed to "-0" and shown as "0".
    if (s == QStringLiteral("-0"))
        s = QStringLiteral("0");
    if (!KeepZero) {
        // Without KeepZero a value that rounds to zero gives an empty text, and 0.5 gives ".5".
        if (s == QStringLiteral("0"))
            return QString();
        if (s.startsWith(QStringLiteral("0.")))
            s.remove(0, 1);
        else if (s.startsWith(QStringLiteral("-0.")))
            s.remove(1, 1);
    }
    // Callers add the unit: FormatFileSize(512) gives "512 Bytes", FormatFileSize(1536) gives "1.5
    // KB".
    return s;
}

// The extension of a name, with its dot ("" when it has none).
QStringView FileExtOf(const QString &Name)
{
    // From the end: the extension's dot comes before any "\\" or ":".
    for (qsizetype i = Name.size() - 1; i >= 0; --i) {
        // "Docs\\a.txt" gives ".txt"; "Docs.old\\readme" gives an empty view, because the
        // backslash comes first from the end.
        const QChar c = Name.at(i);
        // The view shares the name's storage, so it is valid only while that string lives
        // unchanged.
        if (c == u'.')
            return QStringView(Name).mid(i);
        if (c == u'\\' || c == u':')
            break;
    }
    // An empty, null view: ImageIndex then keys the extension as an empty string.
    return QStringView();
}

// The position just after the last "\" or ":" of a path (0 when it has none).
qsizetype FileNameStart(const QString &Path)
{
    // Takes whichever separator is further right. Example: "X:\\Docs\\a.txt" gives the position
    // just after the second backslash; "a.txt" gives -1 + 1 = 0.
    return std::max(Path.lastIndexOf(QLatin1Char('\\')), Path.lastIndexOf(QLatin1Char(':'))) + 1;
}

} // namespace

// Gives the file-name part of a remote path, everything after its last backslash or colon; a path
// that ends in a separator gives an empty text.
QString RemoteFilePart(const QString &Path)
{
    // With no separator the whole path is returned, since FileNameStart gives 0.
    return Path.mid(FileNameStart(Path));
}

namespace {

// ---- the pictures of the rows ----

void DrawPage(QPainter &P, const QColor &Band)
{
    // Draws a 16x16 sheet with a folded corner and a coloured band across its lower part, the band
    // telling the file kinds apart.
    P.setPen(QColor(110, 110, 110));
    P.setBrush(Qt::white);
    QPainterPath page;
    page.moveTo(3, 1);
    page.lineTo(10, 1);
    page.lineTo(13, 4);
    page.lineTo(13, 15);
    page.lineTo(3, 15);
    page.closeSubpath();
    P.drawPath(page);
    P.fillRect(QRect(4, 9, 9, 5), Band);
}

// A folder outline; a shared folder gets a blue disc in its lower right corner.
void DrawFolder(QPainter &P, bool Shared)
{
    P.setPen(QColor(170, 130, 30));
    P.setBrush(QColor(250, 210, 90));
    P.drawRect(1, 4, 14, 10);
    P.drawRect(1, 2, 6, 2);
    if (Shared) {
        P.setPen(QColor(30, 80, 170));
        P.setBrush(QColor(80, 140, 230));
        P.drawEllipse(8, 8, 7, 7);
    }
}

// Draws the fixed image of a given index into a 16x16 transparent pixmap; the constructor fills
// ImgLsFile's first FixedImageCount slots with these before any file-type icon is appended.
QIcon FixedImage(int Index)
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The named indices get their own pictures; the constructor also asks for every other index
    // below FixedImageCount.
    switch (Index) {
    case TWinExplorerTVLO::imgRoot:
        p.setPen(QColor(40, 60, 120));
        p.setBrush(QColor(90, 120, 200));
        p.drawRoundedRect(1, 3, 14, 10, 2, 2);
        p.setBrush(QColor(120, 230, 120));
        p.drawEllipse(11, 9, 3, 3);
        break;
    case TWinExplorerTVLO::imgFolder:
        DrawFolder(p, false);
        break;
    case TWinExplorerTVLO::imgShared:
        DrawFolder(p, true);
        break;
    case TWinExplorerTVLO::imgCrewNet:
        p.setPen(QColor(30, 110, 50));
        p.setBrush(QColor(90, 190, 110));
        p.drawEllipse(1, 2, 6, 6);
        p.drawEllipse(9, 2, 6, 6);
        p.drawRoundedRect(0, 9, 16, 6, 3, 3);
        break;
    case TWinExplorerTVLO::imgFree:
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(60, 180, 75));
        p.drawEllipse(4, 4, 8, 8);
        break;
    case TWinExplorerTVLO::imgInUse:
        p.setPen(QColor(150, 20, 20));
        p.setBrush(QColor(220, 50, 50));
        p.drawRect(3, 7, 10, 8);
        p.setBrush(Qt::NoBrush);
        p.drawArc(5, 2, 6, 10, 0, 180 * 16);
        break;
    case TWinExplorerTVLO::imgBeyond:
        DrawPage(p, QColor(160, 160, 160));
        break;
    default:
        // Any other index gets a page whose band hue comes from the index: for index 9 that is (9
        // * 47) % 360 = 63.
        DrawPage(p, QColor::fromHsv((Index * 47) % 360, 160, 210));
        break;
    }
    return QIcon(pm);
}

// One lookup for the whole program, created on first use and empty until SetFileTypeIconLookup
// puts one in.
TFileTypeIconLookup &IconLookup()
{
    static TFileTypeIconLookup lookup;
    return lookup;
}

} // namespace

// ---- routines ----

QString FormatFileSize(double Size)
{
    // The unit is chosen on the absolute value, so a negative size gets the same unit as its
    // positive twin.
    const double a = std::abs(Size);
    // Below 1024 the bytes keep a lone zero: 0 gives "0 Bytes".
    if (a < 1024)
        return FormatFloat2(Size, true) + QStringLiteral(" Bytes");
    // From here a value that rounds to zero gives an empty number; 1025 / 1024 rounds to "1", so
    // it shows "1 KB".
    if (a < 1048576)
        return FormatFloat2(Size / 1024, false) + QStringLiteral(" KB");
    if (a < 1073741824)
        return FormatFloat2(Size / 1048576, false) + QStringLiteral(" MB");
    return FormatFloat2(Size / 1073741824, false) + QStringLiteral(" GB");
}

bool RegExprMatch(const QString &Text, const QString &Expression, bool AllowPrefix)
{
    // The whole text must match, since the pattern is anchored; an invalid expression matches
    // nothing.
    const QRegularExpression re(QRegularExpression::anchoredPattern(Expression));
    if (!re.isValid())
        return false;
    if (!AllowPrefix)
        return re.match(Text).hasMatch();
    // With AllowPrefix a text that could still grow into a match counts, so while the user types,
    // a start such as "AB" passes an expression that wants "ABC".
    const QRegularExpressionMatch m = re.match(Text, 0, QRegularExpression::PartialPreferCompleteMatch);
    // An empty text passes whenever prefixes are allowed, even if the engine reports no partial
    // match for it.
    return m.hasMatch() || m.hasPartialMatch() || Text.isEmpty();
}

// Swaps in a new lookup and hands back the previous one, so that the caller can put it back later.
TFileTypeIconLookup SetFileTypeIconLookup(TFileTypeIconLookup Lookup)
{
    // Moving out of the static leaves it empty only for the instant before the new lookup is moved
    // in.
    TFileTypeIconLookup old = std::move(IconLookup());
    IconLookup() = std::move(Lookup);
    return old;
}

bool GetFileTypeIcon(QIcon &Icon, const QString &Name)
{
    // A blank or whitespace-only name never has an icon, whatever lookup is set.
    if (Name.trimmed().isEmpty())
        return false;
    // A lookup that is set decides alone: its false is returned as it is, with no fallback to the
    // MIME database.
    if (IconLookup())
        return IconLookup()(Icon, Name);
    // The desktop associates icons with file types, and types with names: the name alone
    // decides, so no file is looked for or made.
    static QMimeDatabase db;
    // Only the file-name part is passed and matched by extension, so a folder part with a dot in
    // it cannot decide the type.
    const QMimeType type = db.mimeTypeForFile(Name.mid(FileNameStart(Name)), QMimeDatabase::MatchExtension);
    // Tries the theme's icon of the type, then the generic one of its family; with neither, Icon
    // is left unchanged and the result is false.
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull())
        icon = QIcon::fromTheme(type.genericIconName());
    if (icon.isNull())
        return false;
    Icon = icon;
    return true;
}

QString GetTempPathString()
{
    // Cut to 260 characters whatever the length of the real temporary path.
    return QDir::toNativeSeparators(QDir::tempPath()).left(260);
}

QString GetTempDirectory()
{
    // Ensures a trailing native separator so callers can append a file name directly.
    QString dir = GetTempPathString();
    if (!dir.endsWith(QDir::separator()))
        dir += QDir::separator();
    return dir;
}

namespace {

// A folder of the user's alone (mode 0700), made when missing; false when it cannot be had.
bool PrivateFolder(const QString &Dir)
{
    // A path that is a symbolic link is never passed to mkpath, and is refused below.
    if (!QFileInfo(Dir).isSymLink())
        QDir().mkpath(Dir);
    const QFileInfo info(Dir);
    // All four checks must hold: not a link, a directory, owned by our uid, and its mode set to
    // owner-only read, write and search.
    return !info.isSymLink() && info.isDir() && info.ownerId() == uint(::getuid())
           && QFile::setPermissions(Dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QString DragCopyRoot()
{
    // An empty runtime location means no copies can be made; GetDragCopyDirectory then gives an
    // empty path.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QString() : QDir(runtime).filePath(QStringLiteral("tavelo-drag"));
}

} // namespace

QString GetDragCopyDirectory()
{
    // The user's runtime folder is the user's alone; the copies go into a folder of their own
    // in it, which no other user may enter even where the runtime folder is a fallback, and in
    // that into one of this process (another profile's instance may run beside it).
    const QString root = DragCopyRoot();
    // Both the shared root and the per-process folder under it must pass PrivateFolder; either
    // failure gives an empty string, which FileDropSourceStartDrag reports to the user.
    if (root.isEmpty() || !PrivateFolder(root))
        return QString();
    // Named by the process id, which RemoveDragCopyLeftovers later reads back to decide whether
    // its owner is gone.
    const QString dir = QDir(root).filePath(QString::number(QCoreApplication::applicationPid()));
    if (!PrivateFolder(dir))
        return QString();
    // Ends with a separator, so callers append a file name directly.
    return dir + QDir::separator();
}

void RemoveDragCopyLeftovers()
{
    // Nothing is removed unless the root is a real directory owned by our uid and not a link.
    const QString root = DragCopyRoot();
    if (root.isEmpty() || QFileInfo(root).isSymLink() || !QFileInfo(root).isDir()
        || QFileInfo(root).ownerId() != uint(::getuid()))
        return;
    QDir dir(root);
    for (const QFileInfo &entry : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        // A name that does not parse as a number leaves isPid false, and such a directory is kept.
        const qint64 pid = entry.fileName().toLongLong(&isPid);
        if (entry.isDir() && !entry.isSymLink()) {
            // A folder is removed only when its name is a process id and ProcessGone says that
            // process is over; the folders of running instances, this one included, stay.
            if (isPid && ProcessGone(pid))
                QDir(entry.absoluteFilePath()).removeRecursively();
        } else {
            // a copy of an older program that kept them all in one folder
            QFile::remove(entry.absoluteFilePath());
        }
    }
}

QString ShortToLongFileName(const QString &Path)
{
    // Linux has no short names: the long form is the absolute path of an existing file.
    const QFileInfo info(Path);
    // An empty path or a file that does not exist raises; QSDropTargetDropXML catches it and shows
    // the message.
    if (Path.isEmpty() || !info.exists())
        throw std::runtime_error("Error ShortToLongFileName");
    // cleanPath drops "." and ".." parts and doubled separators of the absolute path.
    return QDir::cleanPath(info.absoluteFilePath());
}

bool EnsureFileExists(const QString &Name)
{
    // An existing file is left as it is; no truncation happens.
    if (QFileInfo::exists(Name))
        return true;
    QFile f(Name);
    // Creates an empty file; a failed open is not reported here, the final check answers for it.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.close();
    return QFileInfo::exists(Name);
}

int CompareFileNodes(const TWinExplorerTVLO *Window, quint8 State, int A, int B)
{
    // No window, the same row twice, or no sort (state 0) compares equal.
    if (!Window || A == B || State == 0)
        return 0;
    // Odd states sort ascending, even ones descending: state 5 is size ascending, 6 size
    // descending.
    const int direction = (State % 2 == 1) ? 1 : -1;
    int c = 0;
    if (State == 1 || State == 2) {
        const QVariant da = Window->TblFile.Row(A).DataOraModifica;
        const QVariant db = Window->TblFile.Row(B).DataOraModifica;
        // A row with no modification date sorts as date 0, before every dated row when ascending.
        const double va = da.isNull() ? 0 : da.toDouble();
        const double vb = db.isNull() ? 0 : db.toDouble();
        c = va < vb ? -1 : (va > vb ? 1 : 0);
    } else {
        // States 3-4 use the kind column, 5-6 the size, 7-8 the name, all compared as their
        // displayed text.
        const int column = State <= 4 ? TExplorerFileModel::colTipo
                                      : (State <= 6 ? TExplorerFileModel::colDimensione : TExplorerFileModel::colNome);
        const QString ta = Window->FileModel()->DisplayText(A, column);
        const QString tb = Window->FileModel()->DisplayText(B, column);
        // Texts compare case-sensitively; since the kind column shows nothing, states 3 and 4
        // compare every pair as equal.
        const int r = ta.compare(tb, Qt::CaseSensitive);
        c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    return c * direction;
}

// ---- the dataset ----

TExplorerDataSet::TExplorerDataSet(TLess Order, QObject *Parent) : QObject(Parent), FOrder(std::move(Order)) {}

void TExplorerDataSet::Load(const QList<TExplorerRow> &Rows, bool InOrder)
{
    // Rows that the fixed condition refuses are never shown: they are left out before the
    // sort, and rows that come in order already are not sorted again.
    if (Static) {
        // Rows that fail Static are dropped before sorting, so they are never counted, sorted or
        // shown.
        FRows.clear();
        for (const TExplorerRow &r : Rows)
            if (Static(r))
                FRows.append(r);
    } else {
        FRows = Rows;
    }
    // A caller passing InOrder skips the check as well; the rows must then already be in FOrder's
    // order, or the Candidates range of TblFile finds the wrong files.
    if (!InOrder && !std::is_sorted(FRows.cbegin(), FRows.cend(), FOrder)) {
        // The places are sorted and each row moved once, not moved about by the sort.
        std::vector<qsizetype> order(size_t(FRows.size()));
        std::iota(order.begin(), order.end(), qsizetype(0));
        // Stable, so rows equal under FOrder keep their incoming order.
        std::stable_sort(order.begin(), order.end(),
                         [this](qsizetype A, qsizetype B) { return FOrder(FRows.at(A), FRows.at(B)); });
        QList<TExplorerRow> sorted;
        sorted.reserve(FRows.size());
        for (const qsizetype i : order)
            sorted.append(std::move(FRows[i]));
        FRows = std::move(sorted);
    }
    // The dataset is active even when no row is left; Rebuild then sets the cursor to -1.
    FActive = true;
    Rebuild();
}

void TExplorerDataSet::Close()
{
    // The rows and view are dropped and both notifications queued or sent, so views clear before
    // the next Load.
    FRows.clear();
    FView.clear();
    FCursor = -1;
    FActive = false;
    NotifyData();
    NotifyCursor();
}

void TExplorerDataSet::SetFiltered(bool Value)
{
    // Before the first Load the flag is only stored; the constructor relies on this for TblFile.
    FFiltered = Value;
    if (FActive)
        Rebuild();
}

void TExplorerDataSet::Rebuild()
{
    FView.clear();
    // Only the rows that may pass are looked at.
    int first = 0, last = int(FRows.size());
    if (Candidates && FFiltered)
        std::tie(first, last) = Candidates(FRows);
    for (int i = first; i < last; ++i) {
        const TExplorerRow &r = FRows.at(i);
        // Static is checked again because Rebuild looks at the stored rows directly.
        if (Static && !Static(r))
            continue;
        // The filter hook applies only while filtering is on.
        if (FFiltered && OnFilterRecord && !OnFilterRecord(r))
            continue;
        FView.append(i);
    }
    // The cursor goes to the first visible row, or -1 for an empty view, so any earlier current
    // row is lost; callers Locate it again afterwards.
    FCursor = FView.isEmpty() ? -1 : 0;
    NotifyData();
    // AfterScroll runs between the two notifications, so for TblCartelle the file list is
    // refiltered before the folder tree learns of its new cursor.
    if (AfterScroll)
        AfterScroll();
    NotifyCursor();
}

void TExplorerDataSet::MoveTo(int Index, bool Force)
{
    // An index outside the view is ignored and leaves the cursor where it was.
    if (Index < 0 || Index >= FView.size())
        return;
    // Moving to the current row does nothing unless forced, so AfterScroll is not run twice for
    // the same row.
    if (Index == FCursor && !Force)
        return;
    FCursor = Index;
    if (AfterScroll)
        AfterScroll();
    NotifyCursor();
}

bool TExplorerDataSet::Locate(const TFilter &Match)
{
    // Searches only the visible view, first match wins; no match returns false and leaves the
    // cursor.
    for (int i = 0; i < FView.size(); ++i)
        if (Match(Row(i))) {
            MoveTo(i);
            return true;
        }
    return false;
}

void TExplorerDataSet::Edit(const TFilter &Match, const std::function<void(TExplorerRow &)> &Change)
{
    // Changes every matching stored row, including any outside the current view, but does not
    // rebuild the view, so filters are not reapplied to the changed rows.
    for (TExplorerRow &r : FRows)
        if (Match(r))
            Change(r);
    NotifyData();
}

void TExplorerDataSet::DisableControls()
{
    // Calls nest: each DisableControls needs its own EnableControls before notifications flow
    // again.
    ++FDisabled;
}

void TExplorerDataSet::EnableControls()
{
    // An unmatched EnableControls is ignored rather than letting the count go negative.
    if (FDisabled == 0)
        return;
    if (--FDisabled > 0)
        return;
    // However many changes came while disabled, each signal is sent at most once, data before
    // cursor.
    if (FDataPending) {
        FDataPending = false;
        emit DataChanged();
    }
    if (FCursorPending) {
        FCursorPending = false;
        emit CursorChanged();
    }
}

void TExplorerDataSet::NotifyData()
{
    // While disabled only a flag is set; EnableControls sends the signal when the count returns to
    // zero.
    if (FDisabled > 0)
        FDataPending = true;
    else
        emit DataChanged();
}

void TExplorerDataSet::NotifyCursor()
{
    if (FDisabled > 0)
        FCursorPending = true;
    else
        emit CursorChanged();
}

// ---- the file list's model ----

TExplorerFileModel::TExplorerFileModel(TWinExplorerTVLO *Owner, TExplorerDataSet *Table)
    : QAbstractTableModel(Owner), FOwner(Owner), FTable(Table)
{
}

int TExplorerFileModel::rowCount(const QModelIndex &Parent) const
{
    // A flat table: the row count is FOrder's, the list order of the dataset's visible rows.
    return Parent.isValid() ? 0 : int(FOrder.size());
}

int TExplorerFileModel::columnCount(const QModelIndex &Parent) const
{
    return Parent.isValid() ? 0 : ColumnCount;
}

QString TExplorerFileModel::DisplayText(int DataSetRow, int Column) const
{
    // Takes a dataset row, not a list row; out of range gives an empty text.
    if (DataSetRow < 0 || DataSetRow >= FTable->RecordCount())
        return QString();
    const TExplorerRow &r = FTable->Row(DataSetRow);
    switch (Column) {
    case colNome:
        return r.FileName;
    case colDimensione:
        return FormatFileSize(double(r.Dimensione));
    case colData:
        // Null dates show as empty; others go through DateTimeToStr as a double.
        return r.DataOraModifica.isNull() ? QString() : DateTimeToStr(r.DataOraModifica.toDouble());
    default:
        // "Tipo" is bound to a field that the listing does not have.
        return QString();
    }
}

QVariant TExplorerFileModel::data(const QModelIndex &Index, int Role) const
{
    // Index rows are list rows and are mapped through FOrder before the dataset is read.
    if (!Index.isValid() || Index.row() >= FOrder.size())
        return QVariant();
    const int row = FOrder.at(Index.row());
    switch (Role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return DisplayText(row, Index.column());
    case Qt::TextAlignmentRole:
        // Only the size column is right-aligned.
        return Index.column() == colDimensione ? QVariant(Qt::AlignRight | Qt::AlignVCenter) : QVariant();
    case Qt::DecorationRole: {
        if (Index.column() != colNome)
            return QVariant();
        const TExplorerRow &r = FTable->Row(row);
        const int stato = FOwner->StatoImage(r);
        // A row with no kind gets no second picture, only its state image.
        const int image = r.TipoFile.isNull() ? -1 : FOwner->ImageIndexOf(r);
        // Images never change their index: each pair is drawn once.
        const int key = stato * 65536 + (image + 1);
        auto hit = FDecorations.constFind(key);
        if (hit == FDecorations.constEnd()) {
            // The state image, then the row's image.
            QPixmap pm(34, 16);
            pm.fill(Qt::transparent);
            QPainter p(&pm);
            p.drawPixmap(0, 0, FOwner->ImgLsFile.at(stato).pixmap(16, 16));
            if (image >= 0)
                p.drawPixmap(18, 0, FOwner->ImgLsFile.at(image).pixmap(16, 16));
            p.end();
            // The cached pixmap stays for the model's lifetime; it depends only on the two
            // indices, not on the row.
            hit = FDecorations.insert(key, pm);
        }
        return hit.value();
    }
    case Qt::UserRole:
        // The row's id, for callers that work from the view.
        return FTable->Row(row).IdFile;
    default:
        return QVariant();
    }
}

QVariant TExplorerFileModel::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    // Only horizontal display text is given; the size column falls to the default and has an empty
    // title.
    if (Orientation != Qt::Horizontal || Role != Qt::DisplayRole)
        return QVariant();
    switch (Section) {
    case colNome:
        return QStringLiteral("Nome");
    case colTipo:
        return QStringLiteral("Tipo");
    case colData:
        return QStringLiteral("Data Ultima Modifica");
    default:
        return QString();
    }
}

Qt::ItemFlags TExplorerFileModel::flags(const QModelIndex &Index) const
{
    return Index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

void TExplorerFileModel::sort(int Column, Qt::SortOrder Order)
{
    int state = 0;
    // Maps a column and direction onto the window's sort states 1 to 8, odd for ascending; any
    // other column switches sorting off (state 0).
    const int asc = Order == Qt::AscendingOrder ? 1 : 0;
    switch (Column) {
    case colData: state = asc ? 1 : 2; break;
    case colTipo: state = asc ? 3 : 4; break;
    case colDimensione: state = asc ? 5 : 6; break;
    case colNome: state = asc ? 7 : 8; break;
    default: state = 0; break;
    }
    // The window stores the state and resorts this model, now or once its controls are enabled
    // again.
    FOwner->SetSortState(quint8(state));
}

int TExplorerFileModel::DataSetRow(int ListRow) const
{
    // An index outside the list gives -1, which MoveTo then ignores.
    return ListRow >= 0 && ListRow < FOrder.size() ? FOrder.at(ListRow) : -1;
}

int TExplorerFileModel::ListRow(int DataSetRow) const
{
    // A linear search; -1 when the dataset row is not in the list.
    return int(FOrder.indexOf(DataSetRow));
}

QList<int> TExplorerFileModel::SortedOrder(quint8 State) const
{
    // Starts from the dataset's own order, which is what state 0 and lists under two rows get
    // back.
    const int count = FTable->RecordCount();
    QList<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    if (State == 0 || count < 2)
        return order;
    // The order of CompareFileNodes, with each row's key taken once rather than at every
    // comparison; a large list is sorted away from the window, which keeps repainting.
    const int direction = State % 2 == 1 ? 1 : -1;
    const auto sort = [&] {
        if (State == 1 || State == 2) {
            std::vector<double> keys(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                const QVariant &d = FTable->Row(i).DataOraModifica;
                // Null dates count as 0, as in CompareFileNodes.
                keys[size_t(i)] = d.isNull() ? 0 : d.toDouble();
            }
            // Stable, so rows with equal keys keep their dataset order, that of PrimarioLess.
            std::stable_sort(order.begin(), order.end(), [&](int A, int B) {
                return direction > 0 ? keys[size_t(A)] < keys[size_t(B)] : keys[size_t(B)] < keys[size_t(A)];
            });
            return;
        }
        const int column = State <= 4 ? colTipo : (State <= 6 ? colDimensione : colNome);
        std::vector<QString> keys(static_cast<size_t>(count));
        // Keys are the displayed texts; for the size column "10 KB" and "9 Bytes" compare
        // character by character.
        for (int i = 0; i < count; ++i)
            keys[size_t(i)] = DisplayText(i, column);
        std::stable_sort(order.begin(), order.end(), [&](int A, int B) {
            const int c = keys[size_t(A)].compare(keys[size_t(B)], Qt::CaseSensitive);
            return direction > 0 ? c < 0 : c > 0;
        });
    };
    // Lists of kSortAwayFrom rows or more are sorted through RunDuringServiceWait; smaller ones
    // directly.
    if (count >= kSortAwayFrom)
        RunDuringServiceWait(sort);
    else
        sort();
    return order;
}

void TExplorerFileModel::Resort()
{
    // The new order is computed before the views are told, so nothing sees a half-sorted list.
    const QList<int> order = SortedOrder(FOwner->GetSortState());
    emit layoutAboutToBeChanged();
    // Persistent indices (the current and selected rows) are carried over by the dataset row they
    // point at, not by their list position.
    const QModelIndexList before = persistentIndexList();
    QList<int> rows;
    for (const QModelIndex &i : before)
        rows << DataSetRow(i.row());
    FOrder = order;
    for (int k = 0; k < before.size(); ++k)
        changePersistentIndex(before[k], index(ListRow(rows[k]), before[k].column()));
    emit layoutChanged();
}

void TExplorerFileModel::Reset()
{
    // Sorted before beginResetModel, so views see the new order only once the reset ends.
    QList<int> order = SortedOrder(FOwner->GetSortState());
    beginResetModel();
    FOrder = std::move(order);
    endResetModel();
}

// ---- the window ----

TWinExplorerTVLO *TWinExplorerTVLO::CreateExplorer(TDMClientTVLO *Session, TExplorerMode Mode,
                                                   const QString &InitialPath)
{
    // The caller owns the window; it has no parent.
    return new TWinExplorerTVLO(Session, Mode, InitialPath);
}

// TblFileXML and TblFile keep the index order of PrimarioLess, TblCartelle that of FolderLess;
// both file datasets are loaded with rows already in that order.
TWinExplorerTVLO::TWinExplorerTVLO(TDMClientTVLO *Session, TExplorerMode Mode, const QString &InitialPath)
    : TDialogRibbon(nullptr), TblFileXML(PrimarioLess, this), TblCartelle(FolderLess, this),
      TblFile(PrimarioLess, this), Mode(Mode), InitialPath(InitialPath), FSession(Session)
{
    setWindowTitle(QStringLiteral("@crewDrive"));
    // The fixed images take the first slots of ImgLsFile; file-type icons are appended after them.
    for (int i = 0; i < FixedImageCount; ++i)
        ImgLsFile << FixedImage(i);

    // Only rows with a kind up to TipoFileFolder are folders; everything else stays out of
    // TblCartelle.
    TblCartelle.Static = [](const TExplorerRow &R) { return !R.TipoFile.isNull() && R.Tipo() <= TipoFileFolder; };
    TblFile.OnFilterRecord = [this](const TExplorerRow &R) { return TblFileFilterRecord(R); };
    // The files of a folder stand together in the order "IdParent; ...": only they are filtered.
    TblFile.Candidates = [this](const QList<TExplorerRow> &Rows) {
        const TExplorerRow *folder = TblCartelle.Current();
        // With no current folder the range is empty, so no file passes.
        if (!folder)
            return std::pair<int, int>(0, 0);
        const int id = folder->IdFile;
        const auto first = std::partition_point(Rows.cbegin(), Rows.cend(),
                                                [id](const TExplorerRow &R) { return R.IdParent < id; });
        const auto last =
            std::partition_point(first, Rows.cend(), [id](const TExplorerRow &R) { return R.IdParent == id; });
        return std::pair<int, int>(int(first - Rows.cbegin()), int(last - Rows.cbegin()));
    };
    // Only stored here, as TblFile is not active yet.
    TblFile.SetFiltered(true);
    // Moving in the folder tree refilters the files; moving in the file list updates the info
    // panel.
    TblCartelle.AfterScroll = [this] { RefilterFiles(); };
    TblFile.AfterScroll = [this] { TblFileAfterScroll(); };

    BuildControls();
    BuildOperations();
    SetFilter(QString());
    // A single-shot timer gathers FileSpaceChanged notifications into one FollowChanges pass.
    FFollowTimer = new QTimer(this);
    FFollowTimer->setSingleShot(true);
    connect(FFollowTimer, &QTimer::timeout, this, &TWinExplorerTVLO::FollowChanges);
    if (FSession)
        connect(FSession, &TDMClientTVLO::FileSpaceChanged, this, &TWinExplorerTVLO::FileSpaceChanged);
    // Shown next to the root folder's name and in the title label, as "(name)"; without a session
    // the parentheses stay empty.
    UserCaption = QStringLiteral("(") + (FSession ? FSession->UserName() : QString()) + QStringLiteral(")");
    RibbonClient->hide();
    SetMode(Mode);

    // The drop target starts with no formats and no drop controls; CreateFileDragSource registers
    // the file panel later.
    QSDropTarget = new TQSDropTarget(this);
    QSDropTarget->ClpbrdFormats.clear();
    QSDropTarget->IdxFmtDefaut = 0;
    QSDropTarget->DragControlLists.Clear();
    QSDropTarget->SetShowImage(false);
    // A drop is offered as copy or link only.
    QSDropTarget->DropEffects = TQSDropEffects{adeCopy, adeLink};
    QSDropTarget->OnSetFormatAccept = [this](QObject *Sender, QObject *Source, QObject *Target, TQSDragType DragMode,
                                             const TShiftState &Shift, bool &AcceptDrag, TQSClpbrdFormats &Formats) {
        QSDropTargetSetFormatAccept(Sender, Source, Target, DragMode, Shift, AcceptDrag, Formats);
    };
    QSDropTarget->OnDragEnter = [this](QObject *Sender, QObject *Target, QObject *Source, const QMimeData *Data,
                                       const TShiftState &Shift, const QPoint &Pt, TQSDropEffects &Effects,
                                       TQSClpbrdFormats &Formats) {
        return QSDropTargetDragEnter(Sender, Target, Source, Data, Shift, Pt, Effects, Formats);
    };
    QSDropTarget->OnDragOver = [this](QObject *Sender, QObject *Target, QObject *Source, const TShiftState &Shift,
                                      const QPoint &Pt, TQSDropEffects &Effects, const TQSFormatEtc &Format,
                                      int Idx) {
        return QSDropTargetDragOver(Sender, Target, Source, Shift, Pt, Effects, Format, Idx);
    };
    QSDropTarget->OnDrop = [this](const QMimeData *Data, const TShiftState &Shift, const QPoint &Pt,
                                  TQSDropEffects &Effects) { return QSDropTargetDrop(Data, Shift, Pt, Effects); };
    QSDropTarget->OnDropXML = [this](QObject *Sender, QObject *Target, QObject *Source, const TQSFormatEtc &Format,
                                     QString &Text, int Idx, const TQSDropEffects &Effects) {
        QSDropTargetDropXML(Sender, Target, Source, Format, Text, Idx, Effects);
    };
}

void TWinExplorerTVLO::SetMode(TExplorerMode Value)
{
    Mode = Value;
    // Open and delete dialogs take the name from the chosen file; the user cannot type one.
    EdNomeFile->setReadOnly(Mode == emOpenDialog || Mode == emDeleteDialog);
    // The two dialogs are tool windows (before the window is made).
    if (!testAttribute(Qt::WA_WState_Created) && (Mode == emSaveDialog || Mode == emOpenDialog))
        setWindowFlag(Qt::Tool, true);
    ApplyMode();
}

void TWinExplorerTVLO::ApplyMode()
{
    switch (Mode) {
    case emExplorer:
    case emEmbedded:
        // The explorer modes show the info strip; every dialog mode shows the name and filter
        // panel with the status bar.
        PgCntrl->setCurrentWidget(TsExplorer);
        break;
    case emFoldersOnly:
        PgCntrl->setCurrentWidget(TsDialog);
        // The folders-only mode hides the name panel and the whole file list, leaving the tree.
        PnlBtnExplorer->hide();
        PnlFile->hide();
        break;
    default:
        PgCntrl->setCurrentWidget(TsDialog);
        break;
    }
}

void TWinExplorerTVLO::SetItemEdNomeFile()
{
    // OK needs a non-blank name and, outside the save dialog, a non-empty file list.
    BtnOk->setEnabled(HasSelectableFiles() && !EdNomeFile->text().trimmed().isEmpty());
}

void TWinExplorerTVLO::SetFileName(const QString &Name)
{
    // Stores the name and shows it; the user can still change the edit afterwards.
    FileName = Name;
    EdNomeFile->setText(Name);
}

TWinExplorerTVLO::~TWinExplorerTVLO()
{
    // Drag source and drop target go first, while the widgets they watch still exist.
    FreeDragDrop();
    // The views go before the datasets that they show.
    DBTvFile->viewport()->removeEventFilter(this);
    delete SplExplorer;
    SplExplorer = nullptr;
    DBTvFile = nullptr;
    DBTvCartelle = nullptr;
}

void TWinExplorerTVLO::BuildControls()
{
    auto *main = new QVBoxLayout(ClientArea());
    main->setContentsMargins(0, 0, 0, 0);
    main->setSpacing(0);

    PnlTop = new QWidget(ClientArea());
    auto *top = new QHBoxLayout(PnlTop);
    ImgWorkSpace = new QLabel(PnlTop);
    // The images come from ImgLsFile, which holds only the fixed ones at this point.
    ImgWorkSpace->setPixmap(ImgLsFile.at(imgRoot).pixmap(16, 16));
    HTMLblTitle = new QLabel(PnlTop);
    HTMLblTitle->setTextFormat(Qt::RichText);
    HTMLblTitle->setText(QStringLiteral("<b><font color=\"#C8C8C8\">Tavelo</font></b>"));
    LblWorkSpace = new QLabel(QStringLiteral("@crewDrive"), PnlTop);
    LblWorkSpace->setTextFormat(Qt::PlainText);
    ImgTavelo = new QLabel(PnlTop);
    ImgTavelo->setPixmap(ImgLsFile.at(imgCrewNet).pixmap(16, 16));
    BtnVisualizza = new QToolButton(PnlTop);
    BtnNuovaCartella = new QToolButton(PnlTop);
    BtnRefresh = new QToolButton(PnlTop);
    top->addWidget(ImgWorkSpace);
    top->addWidget(HTMLblTitle);
    top->addWidget(LblWorkSpace);
    top->addStretch(1);
    top->addWidget(BtnVisualizza);
    top->addWidget(BtnNuovaCartella);
    top->addWidget(BtnRefresh);
    top->addWidget(ImgTavelo);
    main->addWidget(PnlTop);

    SplExplorer = new QSplitter(Qt::Horizontal, ClientArea());
    PnlCartelle = new QWidget(SplExplorer);
    auto *left = new QVBoxLayout(PnlCartelle);
    left->setContentsMargins(0, 0, 0, 0);
    DBTvCartelle = new QTreeView(PnlCartelle);
    // The folder tree is fed from a QStandardItemModel rebuilt by RebuildFolderTree, not from the
    // dataset directly.
    DBTvCartelle->setHeaderHidden(true);
    DBTvCartelle->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FFolderModel = new QStandardItemModel(this);
    DBTvCartelle->setModel(FFolderModel);
    left->addWidget(DBTvCartelle);

    PnlFile = new QWidget(SplExplorer);
    auto *right = new QVBoxLayout(PnlFile);
    right->setContentsMargins(0, 0, 0, 0);
    DBTvFile = new QTreeView(PnlFile);
    DBTvFile->setRootIsDecorated(false);
    DBTvFile->setItemsExpandable(false);
    DBTvFile->setUniformRowHeights(true);
    DBTvFile->setEditTriggers(QAbstractItemView::NoEditTriggers);
    DBTvFile->setSelectionMode(QAbstractItemView::SingleSelection);
    // Wide enough for the state image and the row's image side by side, as drawn by
    // TExplorerFileModel::data.
    DBTvFile->setIconSize(QSize(34, 16));
    FFileModel = new TExplorerFileModel(this, &TblFile);
    DBTvFile->setModel(FFileModel);
    // The kind column stays hidden; it shows no text.
    DBTvFile->setColumnHidden(TExplorerFileModel::colTipo, true);
    DBTvFile->header()->setSectionsMovable(false);
    DBTvFile->header()->setSectionsClickable(true);
    DBTvFile->header()->setSortIndicatorShown(true);
    // No sort indicator at the start, matching sort state 0.
    DBTvFile->header()->setSortIndicator(-1, Qt::AscendingOrder);
    // The name column, not the last one, takes the free width (FitFileColumns).
    DBTvFile->header()->setStretchLastSection(false);
    // Mouse moves on the list reset the splitter cursor and resizes refit the name column;
    // tracking delivers moves even with no button held.
    DBTvFile->viewport()->installEventFilter(this);
    DBTvFile->viewport()->setMouseTracking(true);
    right->addWidget(DBTvFile);
    SplExplorer->addWidget(PnlCartelle);
    SplExplorer->addWidget(PnlFile);
    SplExplorer->setStretchFactor(1, 1);
    main->addWidget(SplExplorer, 1);

    PgCntrl = new QStackedWidget(ClientArea());
    TsDialog = new QWidget(PgCntrl);
    auto *dialog = new QVBoxLayout(TsDialog);
    dialog->setContentsMargins(4, 4, 4, 0);
    auto *dialogRow = new QHBoxLayout;
    auto *jumps = new QVBoxLayout;
    BtnSpazioWeb = new QPushButton(ImgLsFile.at(imgFolder), QString(), TsDialog);
    BtnSpazioWeb->setToolTip(QStringLiteral("Si sposta sulla cartella personale"));
    BtnSpazioCondiviso = new QPushButton(ImgLsFile.at(imgCrewNet), QString(), TsDialog);
    BtnSpazioCondiviso->setToolTip(QStringLiteral("Si sposta sulla cartella delle condivisioni"));
    jumps->addWidget(BtnSpazioWeb);
    jumps->addWidget(BtnSpazioCondiviso);
    dialogRow->addLayout(jumps);
    PnlBtnExplorer = new QWidget(TsDialog);
    auto *grid = new QGridLayout(PnlBtnExplorer);
    EdNomeFile = new QLineEdit(PnlBtnExplorer);
    FilterComboBox = new QComboBox(PnlBtnExplorer);
    BtnOk = new QPushButton(QStringLiteral("&OK"), PnlBtnExplorer);
    BtnAnnulla = new QPushButton(QStringLiteral("&Cancel"), PnlBtnExplorer);
    SetDefaultButton(BtnOk);
    SetCancelButton(BtnAnnulla);
    grid->addWidget(new QLabel(QStringLiteral("Nome File:"), PnlBtnExplorer), 0, 0);
    grid->addWidget(EdNomeFile, 0, 1);
    grid->addWidget(BtnOk, 0, 2);
    grid->addWidget(new QLabel(QStringLiteral("Tipo file:"), PnlBtnExplorer), 1, 0);
    grid->addWidget(FilterComboBox, 1, 1);
    grid->addWidget(BtnAnnulla, 1, 2);
    grid->setColumnStretch(1, 1);
    dialogRow->addWidget(PnlBtnExplorer, 1);
    dialog->addLayout(dialogRow);
    StatusBar = new QStatusBar(TsDialog);
    StatusBar->setSizeGripEnabled(false);
    for (int i = 0; i < 3; ++i) {
        FStatusPanels[i] = new QLabel(StatusBar);
        FStatusPanels[i]->setTextFormat(Qt::PlainText);
        // The third panel, the path, takes the remaining width.
        StatusBar->addWidget(FStatusPanels[i], i == 2 ? 1 : 0);
    }
    // A long path is cut where the window ends: it never widens the window.
    FStatusPanels[2]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    dialog->addWidget(StatusBar);
    PgCntrl->addWidget(TsDialog);

    TsExplorer = new QWidget(PgCntrl);
    auto *info = new QHBoxLayout(TsExplorer);
    SBtnExplorer = new QToolButton(TsExplorer);
    SBtnExplorer->setIcon(ImgLsFile.at(imgFolder));
    SBtnExplorer->setToolTip(QStringLiteral("Si sposta sulla cartella personale"));
    HTMLInfoStatus = new THtmlLabel(TsExplorer);
    // A file of a long name shows it within the window's width, which it never widens.
    HTMLInfoStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    info->addWidget(SBtnExplorer);
    info->addWidget(HTMLInfoStatus, 1);
    PgCntrl->addWidget(TsExplorer);
    main->addWidget(PgCntrl);

    // Back and up work only through the hidden buttons bound to them.
    BtnIndietro = new QPushButton(ClientArea());
    // Neither button is shown.
    BtnIndietro->hide();
    BtnSuperiore = new QPushButton(ClientArea());
    BtnSuperiore->hide();
    actIndietro = new QAction(this);
    actIndietro->setEnabled(false);
    actAvanti = new QAction(this);
    actAvanti->setEnabled(false);
    connect(BtnIndietro, &QPushButton::clicked, actIndietro, &QAction::trigger);
    connect(BtnSuperiore, &QPushButton::clicked, actAvanti, &QAction::trigger);
    connect(actIndietro, &QAction::triggered, this, [this] {
        // FolderHistory gets each folder as SetItemTvCartelle shows it, so the last entry is the
        // current folder and the one before is where back leads.
        if (FolderHistory.size() < 2)
            return;
        const int target = FolderHistory.at(FolderHistory.size() - 2);
        // Both entries go, since locating the target appends it again. Example: history [0, 5, 9]
        // gives target 5, leaves [0], and showing folder 5 makes it [0, 5].
        FolderHistory.remove(FolderHistory.size() - 2, 2);
        const int shownBefore = FShownFolderId;
        LocateFolder([target](const TExplorerRow &R) { return R.IdFile == target; });
        // Staying on the same folder still records it.
        if (FShownFolderId == shownBefore)
            SetItemTvCartelle();
    });
    connect(actAvanti, &QAction::triggered, this, [this] {
        const TExplorerRow *f = TblCartelle.Current();
        // The root (id 0) has no parent to go to.
        if (!f || f->IdFile == 0)
            return;
        const int parent = f->IdParent;
        LocateFolder([parent](const TExplorerRow &R) { return R.IdFile == parent; });
    });

    actNuovaCartella = new QAction(QStringLiteral("Nuova Cartella"), this);
    actSharedFolder = new QAction(QStringLiteral("Condivisione e protezione cartella corrente..."), this);
    actRefresh = new QAction(QStringLiteral("Aggiorna"), this);
    BtnNuovaCartella->setDefaultAction(actNuovaCartella);
    BtnVisualizza->setDefaultAction(actSharedFolder);
    BtnRefresh->setDefaultAction(actRefresh);
    // Reloads and returns to the current path, folder and file.
    connect(actRefresh, &QAction::triggered, this, [this] { ReloadAndLocate(CurrentPath); });

    connect(BtnSpazioWeb, &QPushButton::clicked, this, [this] { BtnSpazioWebClick(); });
    connect(SBtnExplorer, &QToolButton::clicked, this, [this] { BtnSpazioWebClick(); });
    connect(BtnSpazioCondiviso, &QPushButton::clicked, this, [this] { BtnSpazioCondivisoClick(); });
    // Cancelling only sets the modal result; the dialog's caller decides the rest.
    connect(BtnAnnulla, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
    connect(EdNomeFile, &QLineEdit::textChanged, this, [this] { SetItemEdNomeFile(); });
    // A new mask refilters the file list.
    connect(FilterComboBox, &QComboBox::currentIndexChanged, this, [this] { RefilterFiles(); });

    connect(&TblCartelle, &TExplorerDataSet::DataChanged, this, [this] { RebuildFolderTree(); });
    connect(&TblCartelle, &TExplorerDataSet::CursorChanged, this, [this] { SyncFolderTree(); });
    connect(&TblFile, &TExplorerDataSet::DataChanged, this, [this] {
        // Reset sorts by the current state, so a deferred resort is no longer needed.
        FResortPending = false;
        FFileModel->Reset();
        // New rows may change the widths the columns need.
        FitFileColumns();
        SyncFileList();
    });
    connect(&TblFile, &TExplorerDataSet::CursorChanged, this, [this] { SyncFileList(); });
    connect(DBTvCartelle->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex &I) {
        // FSyncing is set while code itself moves the tree's current item, so that move is not
        // handed back to the dataset.
        if (FSyncing || !I.isValid())
            return;
        const int id = I.data(Qt::UserRole).toInt();
        // The tree item keeps the folder id in UserRole; the dataset cursor follows it by id.
        TblCartelle.Locate([id](const TExplorerRow &R) { return R.IdFile == id; });
    });
    connect(DBTvFile->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex &I) {
        if (FSyncing || !I.isValid())
            return;
        // List row to dataset row; an unknown row gives -1, which MoveTo ignores.
        TblFile.MoveTo(FFileModel->DataSetRow(I.row()));
    });
    connect(DBTvFile, &QTreeView::clicked, this, [this] { DBTvFileClick(); });
    QHeaderView *header = DBTvFile->header();
    connect(header, &QHeaderView::sectionClicked, this, [this](int Section) {
        ResetSplitCursor();
        const quint8 state = GetSortState();
        // Only a second click on the section already sorted ascending sorts it descending; any
        // other click sorts ascending.
        const bool sortedAsc = state != 0 && state % 2 == 1 &&
                               DBTvFile->header()->sortIndicatorSection() == Section;
        FFileModel->sort(Section, sortedAsc ? Qt::DescendingOrder : Qt::AscendingOrder);
    });
    connect(header, &QHeaderView::sectionResized, this, [this] { ResetSplitCursor(); });
}

void TWinExplorerTVLO::DisableAll()
{
    // The same order in every reload: folders, files, master.
    TblCartelle.DisableControls();
    TblFile.DisableControls();
    TblFileXML.DisableControls();
}

void TWinExplorerTVLO::EnableAll()
{
    // The master first, then folders, so the folder tree is rebuilt before the file list is reset.
    TblFileXML.EnableControls();
    TblCartelle.EnableControls();
    TblFile.EnableControls();
    // A sort change made while the file controls were disabled is applied here, once, after the
    // list has its rows.
    if (FResortPending && !TblFile.ControlsDisabled()) {
        FResortPending = false;
        // The resort moves the view's current index; FSyncing keeps that from moving the dataset.
        FSyncing = true;
        FFileModel->Resort();
        FSyncing = false;
        SyncFileList();
    }
}

namespace {

// The image of a row by its kind, with the images of the extensions known so far (-1 when its
// extension has none), and 3 for an index beyond the Count images.
int ImageOfRow(const TExplorerRow &Row, const QHash<QString, int> &Extensions, qsizetype Count)
{
    // A free function of the rows and known images only, so ApplyListing's prepare step can run it
    // on rows inside RunDuringServiceWait.
    int image;
    switch (Row.Tipo()) {
    case TipoFileRoot: image = TWinExplorerTVLO::imgRoot; break;
    case TipoFileCrewNet: image = TWinExplorerTVLO::imgCrewNet; break;
    case TipoFileFolder: image = Row.IsShared ? TWinExplorerTVLO::imgShared : TWinExplorerTVLO::imgFolder; break;
    // The extension's image only when one is known already; an unknown extension gives -1 and no
    // image.
    case TipoFileOther: image = Extensions.value(ExtensionKey(Row.FileName), -1); break;
    // Other kinds use their kind number as an index among the fixed images.
    default: image = Row.Tipo(); break;
    }
    if (image < 0)
        return -1;
    // An index past the last known image gets the generic page image. Example: kind 20 with 12
    // images gives imgBeyond.
    return image > Count - 1 ? TWinExplorerTVLO::imgBeyond : image;
}

} // namespace

// Like ImageOfRow, but it fetches and stores the icon of an extension not met before, so ImgLsFile
// and FExtensionImages grow.
int TWinExplorerTVLO::ImageIndex(const TExplorerRow &Row)
{
    int image;
    switch (Row.Tipo()) {
    case TipoFileRoot: image = imgRoot; break;
    case TipoFileCrewNet: image = imgCrewNet; break;
    case TipoFileFolder: image = Row.IsShared ? imgShared : imgFolder; break;
    case TipoFileOther: {
        // Keyed upper-case, so ".TXT" and ".txt" share one image.
        const QString key = FileExtOf(Row.FileName).toString().toUpper();
        const auto hit = FExtensionImages.constFind(key);
        if (hit != FExtensionImages.constEnd()) {
            image = hit.value();
            break;
        }
        QIcon icon;
        // No icon for the type means no image, and nothing is stored, so the next row of that
        // extension asks again.
        if (!GetFileTypeIcon(icon, Row.FileName))
            return -1;
        ImgLsFile << icon;
        image = int(ImgLsFile.size()) - 1;
        FExtensionImages.insert(key, image);
        // Fetching an icon can take time; pending events, painting included, run meanwhile.
        QCoreApplication::processEvents();
        break;
    }
    default:
        image = Row.Tipo();
        break;
    }
    if (image < 0)
        return -1;
    return image > ImgLsFile.size() - 1 ? imgBeyond : image;
}

int TWinExplorerTVLO::ImageIndexOf(const TExplorerRow &Row) const
{
    // Uses the image worked out in ApplyListing, never fetching a new one; it is clamped against
    // the images that exist now.
    int image = Row.clcImageIndex;
    if (image < 0)
        return -1;
    return image > ImgLsFile.size() - 1 ? imgBeyond : image;
}

QString TWinExplorerTVLO::DisplayFileName(const TExplorerRow &Row) const
{
    // Only the top folder (id 0) shows the user caption after its name.
    return Row.IdFile == 0 ? Row.FileName + QStringLiteral(" ") + UserCaption : Row.FileName;
}

void TWinExplorerTVLO::LoadListing()
{
    QString listing;
    // An administrator gets the folders of all users; everyone else the listing from the top of
    // their own space.
    const bool ok = FSession && (FSession->IsAdmin() ? FSession->ListAllUsersFolders(listing)
                                                      : FSession->ListFolder(listing, QString()));
    // On failure nothing is applied and the datasets keep the previous listing.
    if (ok)
        ApplyListing(listing);
}

void TWinExplorerTVLO::LoadListing(const QString &ChangedFolderArg)
{
    // The path may be CurrentPath itself, which changes on the way.
    const QString ChangedFolder = ChangedFolderArg;
    // A partial reload needs a non-admin session, a loaded master copy and a folder that is known
    // and not the root; otherwise the whole space is listed again.
    const int folder = FSession && !FSession->IsAdmin() && TblFileXML.Active() ? FolderIdOfPath(ChangedFolder) : -1;
    if (folder <= 0) {
        LoadListing();
        return;
    }
    QString listing;
    // The listing of one folder is merged into the rows already held.
    if (FSession->ListFolder(listing, ChangedFolder))
        ApplyListing(listing, folder);
}

int TWinExplorerTVLO::FolderIdOfPath(const QString &Path) const
{
    // The walk of LocatePath, without moving.
    QStringList parts;
    // The file-name part is dropped first, so "X:\\Docs\\Work\\a.txt" is walked as its folder
    // parts only.
    SplitText(Path.left(FileNameStart(Path)), QStringLiteral("\\"), parts);
    int id = 0;
    for (int position = 0; position < parts.size(); ++position) {
        const QString &part = parts.at(position);
        // The first part is the drive and is skipped; the walk starts at id 0, the top level.
        if (part.isEmpty() || position == 0)
            continue;
        if (position == 1 && part.compare(sCrewNet, Qt::CaseInsensitive) == 0) {
            // The shared root's name in second place jumps to SharedRootId (-1 when the listing
            // has no shared root).
            id = SharedRootId;
            continue;
        }
        int next = -1;
        // Children of the current id are matched case-insensitively, the first match wins.
        for (int i = 0; i < TblCartelle.RecordCount() && next < 0; ++i) {
            const TExplorerRow &r = TblCartelle.Row(i);
            if (r.IdParent == id && r.FileName.compare(part, Qt::CaseInsensitive) == 0)
                next = r.IdFile;
        }
        if (next < 0)
            return -1;
        id = next;
    }
    // 0 for a path of the drive alone; otherwise the id of the last folder.
    return id;
}

void TWinExplorerTVLO::ApplyListing(const QString &Listing, int ChangedFolder)
{
    // FReloading keeps FollowChanges waiting while this runs; the guard lowers it on every way
    // out.
    ++FReloading;
    const auto reloaded = qScopeGuard([this] { --FReloading; });
    ShowHourglass();
    DisableAll();
    // Sorting is off during the load and put back at the end, so the file list is resorted once
    // instead of at every Load.
    const quint8 sort = GetSortState();
    try {
        SetSortState(0);
        const TExplorerRow *folder = TblCartelle.Active() ? TblCartelle.Current() : nullptr;
        const TExplorerRow *file = TblFile.Active() ? TblFile.Current() : nullptr;
        // Ids, not pointers, are kept: the rows are replaced below.
        const int previousFolder = folder ? folder->IdFile : -1;
        const int previousFile = file ? file->IdFile : -1;

        // The packet is read, and its rows put in order, on a thread of its own while the
        // window keeps repainting; the window only fetches the images of new extensions and
        // takes the rows. The master copy and the file list share one copy of them.
        QList<TExplorerRow> rows;
        TNewExtensions fresh;
        QHash<int, int> xmlIndex;
        QHash<QString, int> images = FExtensionImages;
        qsizetype imageCount = ImgLsFile.size();
        // For a partial reload the master copy's current rows are taken along so the changed
        // folder's listing can be merged into them.
        const QList<TExplorerRow> held = ChangedFolder >= 0 ? TblFileXML.Rows() : QList<TExplorerRow>();
        // The rows with their images, in the order "IdParent; TipoFile; FileName; IdFile".
        const auto prepare = [&] {
            for (TExplorerRow &r : rows) {
                // The root row bears the product's name.
                if (!r.TipoFile.isNull() && r.Tipo() == TipoFileRoot)
                    r.FileName = sTaveloRoot;
                // Image indices are worked out against the copy of the known images, since the
                // datasets may not be touched inside the wait.
                r.clcImageIndex = r.TipoFile.isNull() ? -1 : ImageOfRow(r, images, imageCount);
            }
            rows = SortedPrimario(std::move(rows));
            // The master copy knows each row's place, the first of an id, for the paths.
            xmlIndex.reserve(rows.size());
            // From the last row back, so each id ends up with the place of its first row. Example:
            // id 7 at rows 3 and 8 keeps 3.
            for (int i = int(rows.size()) - 1; i >= 0; --i)
                xmlIndex.insert(rows.at(i).IdFile, i);
        };
        bool prepared = false;
        RunDuringServiceWait([&] {
            rows = ReadListingRows(Listing);
            if (ChangedFolder >= 0)
                rows = MergeFolderRows(held, std::move(rows), ChangedFolder);
            // Lists each extension not met before, with the rows that carry it.
            fresh = FindNewExtensions(rows, images);
            // Without a new extension the rows are made ready in the same pass.
            if (fresh.Keys.isEmpty()) {
                prepare();
                prepared = true;
            }
        });
        if (!prepared) {
            // The new extensions take their places in the image list in the order in which the
            // packet names them; an extension without an image is asked again for its next row.
            for (qsizetype k = 0; k < fresh.Keys.size(); ++k)
                for (const int row : std::as_const(fresh.Rows[k])) {
                    QIcon icon;
                    if (!GetFileTypeIcon(icon, rows.at(row).FileName))
                        continue;
                    ImgLsFile << icon;
                    FExtensionImages.insert(fresh.Keys[k], int(ImgLsFile.size()) - 1);
                    QCoreApplication::processEvents();
                    break;
                }
            // The image data is brought up to date so prepare gives the new extensions their
            // images.
            images = FExtensionImages;
            imageCount = ImgLsFile.size();
            RunDuringServiceWait(prepare);
        }

        // The views are cleared before any dataset gets the new rows.
        TblCartelle.Close();
        TblFile.Close();
        TblFileXML.Close();
        // Sorted once above for the master copy and the file list, which share the order.
        TblFileXML.Load(rows, true);
        // The folders are sorted by FolderLess inside Load; the other two take the rows as they
        // are.
        TblCartelle.Load(rows);
        TblFile.Load(rows, true);
        // Leaves the datasets' copies as the only holders of the row data.
        rows.clear(); // the datasets are the rows' only holders
        FXmlIndex = std::move(xmlIndex);

        SharedRootId = -1;
        // The first row of the shared root's kind gives its id; without one it stays -1 and the
        // button is off.
        for (int i = 0; i < TblCartelle.RecordCount(); ++i)
            if (TblCartelle.Row(i).Tipo() == TipoFileCrewNet) {
                SharedRootId = TblCartelle.Row(i).IdFile;
                break;
            }
        BtnSpazioCondiviso->setEnabled(SharedRootId != -1);

        // The previous folder and file are looked for by id; one that is gone leaves the cursor on
        // the first row.
        if (previousFolder != -1)
            TblCartelle.Locate([previousFolder](const TExplorerRow &R) { return R.IdFile == previousFolder; });
        if (previousFile != -1)
            TblFile.Locate([previousFile](const TExplorerRow &R) { return R.IdFile == previousFile; });
    } catch (const std::exception &) {
        // Any error shows the opening message and cancels the dialog; the datasets may then be
        // closed or partly loaded.
        ExplorerMessageBox(sErroreApertura, sErroreCaption, MB_ICONERROR);
        SetModalResult(mrCancel);
    } catch (...) {
        ExplorerMessageBox(sErroreApertura, sErroreCaption, MB_ICONERROR);
        SetModalResult(mrCancel);
    }
    // Runs on success and after an error alike, so the controls are never left disabled.
    EnableAll();
    SetSortState(sort);
    NudgeCursor();
}

void TWinExplorerTVLO::ReloadAndLocate(const QString &PathArg)
{
    ReloadAndLocate(PathArg, QString());
}

void TWinExplorerTVLO::ReloadAndLocate(const QString &PathArg, const QString &ChangedFolder)
{
    // The path may be CurrentPath itself, which changes on the way.
    const QString Path = PathArg;
    ++FReloading;
    const auto reloaded = qScopeGuard([this] { --FReloading; });
    const quint8 sort = GetSortState();
    DisableAll();
    SetSortState(0);
    // Either the whole space or, with ChangedFolder, that folder alone.
    LoadListing(ChangedFolder);
    QCoreApplication::processEvents();
    // An inactive TblFile means no listing was ever applied, so the dialog is cancelled.
    if (!TblFile.Active()) {
        SetModalResult(mrCancel);
    } else {
        SetItemTvCartelle();
        SafeSetFocus(DBTvCartelle);
        SetItemEdNomeFile();
        if (Path.isEmpty()) {
            // With no path, the user's personal folder becomes current.
            GoToPersonalFolder();
        } else {
            // The walk of the path passes through other folders, each of which refilters the
            // list: a path without file name that leads back to the folder kept by the reload
            // keeps its file too.
            const TExplorerRow *folder = TblCartelle.Current();
            const TExplorerRow *file = TblFile.Current();
            const int keptFolder = folder ? folder->IdFile : -1;
            const int keptFile = file ? file->IdFile : -1;
            LocatePath(Path);
            folder = TblCartelle.Current();
            // Only a path that names no file and ends on the folder kept by the reload gets its
            // old file back; otherwise the path's own file, if any, stays current.
            if (Path.mid(FileNameStart(Path)).isEmpty() && keptFile != -1 && folder && folder->IdFile == keptFolder)
                TblFile.Locate([keptFile](const TExplorerRow &R) { return R.IdFile == keptFile; });
        }
    }
    EnableAll();
    SetSortState(sort);
}

void TWinExplorerTVLO::FileSpaceChanged(const QString &Folder)
{
    // The same folder reported twice, in any case of letters, is listed once.
    if (!FChangedFolders.contains(Folder, Qt::CaseInsensitive))
        FChangedFolders.append(Folder);
    // A zero timeout runs FollowChanges once the current events are handled, so a burst of reports
    // is followed in one pass.
    if (!FFollowTimer->isActive())
        FFollowTimer->start(0);
}

void TWinExplorerTVLO::FollowChanges()
{
    // A window that is not shown lists everything anew when it is.
    if (!isVisible() || !TblFileXML.Active()) {
        // Reports to a hidden window, or one with no listing yet, are dropped; the next show lists
        // everything anew.
        FChangedFolders.clear();
        return;
    }
    QWidget *modal = QApplication::activeModalWidget();
    // Another modal window, a load or reload under way, a wait for the service, or a drag in
    // progress all put the pass off.
    const bool busy = (modal && modal != this) || FLoading || FReloading > 0 || WaitingForServiceCall()
                      || (FFileDragSource && FFileDragSource->InDrag());
    if (busy) {
        // Tried again in 200 ms, with the reports kept.
        FFollowTimer->start(200);
        return;
    }
    // The path before any reload, so the walk back to the nearest folder starts from where the
    // user was.
    const QString keptPath = CurrentPath;
    while (!FChangedFolders.isEmpty()) {
        const QString folder = FChangedFolders.takeFirst();
        // A folder that the window does not hold is not shown: the listing of the folder
        // above it brings it when that one changes.
        if (FolderIdOfPath(folder) < 0)
            continue;
        const TExplorerRow *current = TblCartelle.Current();
        const int currentFolder = current ? current->IdFile : -1;
        // Each reported folder is listed again on its own and merged in.
        LoadListing(folder);
        if (!TblFile.Active()) {
            // If the listing could not be applied at all, the window closes.
            SetModalResult(mrCancel);
            return;
        }
        // The current folder went (its sharing was revoked, it was deleted): the nearest
        // folder above it that is left becomes current.
        current = TblCartelle.Current();
        if (!current || current->IdFile != currentFolder)
            LocatePath(keptPath.left(FileNameStart(keptPath)));
    }
}

void TWinExplorerTVLO::RefilterFiles()
{
    const quint8 sort = GetSortState();
    // No resort while filtering; SetSortState at the end resorts once.
    SetSortState(0);
    DisableAll();
    // Off then on rebuilds the view twice, and the disabled controls send one notification for
    // both.
    TblFile.SetFiltered(false);
    TblFile.SetFiltered(true);
    EnableAll();
    SetSortState(sort);
}

bool TWinExplorerTVLO::LocateFolder(const TExplorerDataSet::TFilter &Match)
{
    // Moves the folder cursor to the first match and reports whether there was one.
    return TblCartelle.Locate(Match);
}

void TWinExplorerTVLO::GoToPersonalFolder()
{
    if (!TblCartelle.Active())
        return;
    const QString user = FSession ? FSession->UserName() : QString();
    TblCartelle.DisableControls();
    // The personal folder is a top-level folder whose name is the user's, in any case of letters;
    // if none matches the cursor stays.
    LocateFolder([&user](const TExplorerRow &R) {
        return R.IdParent == 0 && R.FileName.compare(user, Qt::CaseInsensitive) == 0;
    });
    // The disabled controls make the tree sync and file refilter happen once, at the end.
    TblCartelle.EnableControls();
}

void TWinExplorerTVLO::GoToSharedFolder()
{
    if (!TblCartelle.Active())
        return;
    // With no shared root (id -1) nothing matches and the cursor stays.
    const int id = SharedRootId;
    TblCartelle.DisableControls();
    LocateFolder([id](const TExplorerRow &R) { return R.IdFile == id; });
    TblCartelle.EnableControls();
}

void TWinExplorerTVLO::LocatePath(const QString &Path)
{
    if (!TblCartelle.Active())
        return;
    // The file-name part is split off first; the remaining folder parts are walked one by one.
    const qsizetype start = FileNameStart(Path);
    const QString folderPart = Path.left(start);
    const QString fileName = Path.mid(start);
    QStringList parts;
    SplitText(folderPart, QStringLiteral("\\"), parts);

    // Both datasets stay disabled during the walk, so the views update once at the end although
    // the file list is refiltered at each step.
    TblCartelle.DisableControls();
    TblFile.DisableControls();
    int parent = 0;
    bool found = true;
    for (int position = 0; position < parts.size(); ++position) {
        const QString &part = parts.at(position);
        if (part.isEmpty())
            continue;
        if (position == 0) {
            // The drive part only makes the personal folder current as a starting place; the next
            // part is looked up from the top level (parent 0).
            GoToPersonalFolder();
            continue;
        }
        if (position == 1 && part.compare(sCrewNet, Qt::CaseInsensitive) == 0) {
            GoToSharedFolder();
            // The parts after the shared root's name are looked up among its children.
            parent = SharedRootId;
            continue;
        }
        int next = -1;
        for (int i = 0; i < TblCartelle.RecordCount(); ++i) {
            const TExplorerRow &r = TblCartelle.Row(i);
            if (r.IdParent == parent && r.FileName.compare(part, Qt::CaseInsensitive) == 0) {
                // The row's place in the folders' view, which MoveTo takes.
                next = i;
                break;
            }
        }
        if (next < 0) {
            // The walk stops at the first missing folder, leaving the last folder reached current,
            // and the file is then not looked for.
            found = false;
            break;
        }
        TblCartelle.MoveTo(next);
        parent = TblCartelle.Row(next).IdFile;
    }
    if (found && !fileName.isEmpty())
        TblFile.Locate([&fileName](const TExplorerRow &R) {
            return R.FileName.compare(fileName, Qt::CaseInsensitive) == 0;
        });
    TblFile.EnableControls();
    TblCartelle.EnableControls();
}

QString TWinExplorerTVLO::FolderPath(int IdFile) const
{
    // A listing whose parents run in a circle gives a path no longer than the listing.
    QStringList names;
    int id = IdFile;
    // At most one step per master row plus one, so a circle of parents cannot loop for ever.
    for (int guard = 0; guard <= TblFileXML.RecordCount(); ++guard) {
        const auto hit = FXmlIndex.constFind(id);
        if (hit == FXmlIndex.constEnd())
            break;
        const TExplorerRow &r = TblFileXML.Row(hit.value());
        // The top folder (id 0) is not part of the path, which is why a root folder gives an empty
        // path.
        if (r.IdFile == 0)
            break;
        names.prepend(r.FileName);
        id = r.IdParent;
    }
    QString path;
    // Each name gets a trailing backslash. Example: id 9 "Work" under id 5 "Docs" under the root
    // gives "Docs\\Work\\".
    for (const QString &n : names)
        path += n + QStringLiteral("\\");
    return path;
}

bool TWinExplorerTVLO::IsInContactGroupArea() const
{
    // Any place where CurrentPath holds the shared root's name in that exact case counts, not only
    // its second part.
    return CurrentPath.contains(sCrewNet, Qt::CaseSensitive);
}

quint8 TWinExplorerTVLO::GetSortState() const
{
    return FSortState;
}

void TWinExplorerTVLO::SetSortState(quint8 State)
{
    // A state outside 0 to 8 means no sort.
    if (State > 8)
        State = 0;
    // Setting the same state again changes the indicator only, with no resort.
    const bool changed = State != FSortState;
    FSortState = State;
    QHeaderView *header = DBTvFile->header();
    if (State == 0) {
        header->setSortIndicator(-1, Qt::AscendingOrder);
    } else {
        // States pair up per column: 1-2 date, 3-4 kind, 5-6 size, 7-8 name.
        const int column = State <= 2   ? TExplorerFileModel::colData
                           : State <= 4 ? TExplorerFileModel::colTipo
                           : State <= 6 ? TExplorerFileModel::colDimensione
                                        : TExplorerFileModel::colNome;
        header->setSortIndicator(column, State % 2 == 1 ? Qt::AscendingOrder : Qt::DescendingOrder);
    }
    // While the file controls are disabled the resort is left for EnableAll.
    if (changed && TblFile.ControlsDisabled())
        FResortPending = true;
    else if (changed) {
        FResortPending = false;
        FSyncing = true;
        FFileModel->Resort();
        FSyncing = false;
        SyncFileList();
    }
}

void TWinExplorerTVLO::ShowFocusedFileName()
{
    const TExplorerRow *r = TblFile.Current();
    // A real file row shows its name in the edit.
    if (r && !r->TipoFile.isNull() && r->Tipo() >= 0 && !r->FileName.isEmpty())
        EdNomeFile->setText(r->FileName);
    else if (Mode != emSaveDialog)
        EdNomeFile->clear();
}

bool TWinExplorerTVLO::HasSelectableFiles() const
{
    // The save dialog may always accept a new name; other modes need a file to pick.
    return Mode == emSaveDialog || !TblFile.IsEmpty();
}

void TWinExplorerTVLO::ResetSplitCursor()
{
    if (!DBTvFile)
        return;
    const QCursor *screen = QApplication::overrideCursor();
    const Qt::MouseButtons buttons = QApplication::mouseButtons();
    // Left alone while a button is held, since a splitter or header may be dragged at that moment.
    if (!screen || (buttons & (Qt::LeftButton | Qt::RightButton)))
        return;
    // Only a splitter-shaped override cursor is taken off; any other override, such as a wait
    // cursor, is kept.
    if (screen->shape() != Qt::SplitHCursor && screen->shape() != Qt::SplitVCursor)
        return;
    // One level of the override stack is restored, and the widgets' own cursors are dropped as
    // well.
    QApplication::restoreOverrideCursor();
    DBTvFile->unsetCursor();
    DBTvFile->header()->unsetCursor();
}

int TWinExplorerTVLO::ExplorerMessageBox(const QString &Text, const QString &Caption, unsigned Flags)
{
    // A QPointer, because the focused widget may be deleted while the box is open.
    const QPointer<QWidget> focused = QApplication::focusWidget();
    // The wait window is hidden so it cannot cover the message.
    HideWait();
    QCoreApplication::processEvents();
    const int answer =
        MessageBoxPresenter()->ShowMessage(Text, Caption, (Flags & 0xFFFF) | MB_TASKMODAL | MB_TOPMOST);
    if (focused)
        focused->setFocus();
    return answer;
}

void TWinExplorerTVLO::SetFilter(const QString &FilterText)
{
    // A blank filter falls back on the default.
    Filter = FilterText.trimmed().isEmpty() ? sDefaultFilter : FilterText;
    // Blocked, so refilling the combo does not refilter the files once per item.
    const QSignalBlocker block(FilterComboBox);
    FilterComboBox->clear();
    const QStringList parts = Filter.split(QLatin1Char('|'));
    // Entries pair up as description, mask; an odd last entry is dropped. Example:
    // "Testo|*.TXT|Tutti|*.*" gives two items.
    for (int i = 0; i + 1 < parts.size(); i += 2)
        FilterComboBox->addItem(parts.at(i), parts.at(i + 1));
    if (FilterComboBox->count() > 0)
        FilterComboBox->setCurrentIndex(0);
    // Before the first load only the combo is filled; the load filters anyway.
    if (TblFile.Active())
        RefilterFiles();
}

QString TWinExplorerTVLO::SelectedMask() const
{
    // The mask is the item's data, not its shown text; with no item selected the mask is empty.
    return FilterComboBox->currentIndex() < 0 ? QString() : FilterComboBox->currentData().toString();
}

bool TWinExplorerTVLO::TblFileFilterRecord(const TExplorerRow &Row) const
{
    const TExplorerRow *folder = TblCartelle.Current();
    // Rows of a negative kind and rows outside the current folder never pass, whatever the mask.
    if (Row.Tipo() < 0 || !folder || Row.IdParent != folder->IdFile)
        return false;
    const QString mask = SelectedMask();
    // "*" lets every text through, "*.*" every text with a character that "." takes (a
    // printable ASCII one at least), so a folder of many files is not matched row by row.
    if (mask == u"*")
        return true;
    if (mask == u"*.*") {
        // When the filter text contains a "?", "*.*" passes every row at once.
        if (Filter.contains(QLatin1Char('?')))
            return true;
        // Otherwise "*.*" passes any name with at least one printable ASCII character.
        for (const QChar c : Row.FileName)
            if (c.unicode() >= 0x20 && c.unicode() < 0x7F)
                return true;
    }
    // Upper-case, since the expression is made from the upper-case mask.
    QString text = Row.FileName.toUpper();
    // Where the filter text has a "?", the row's kind is appended after a "?", so a mask can pick
    // rows by kind. Example: kind 2 turns "A.TXT" into "A.TXT?2".
    if (Filter.contains(QLatin1Char('?')))
        text += QStringLiteral("?") + QString::number(Row.Tipo());
    // The filter runs for every row of a listing: the mask's expression is made and compiled
    // once, as long as the mask stays the same.
    static QString compiledFor;
    static QRegularExpression compiled;
    // compiledFor starts null, which forces the first compile even for an empty mask.
    if (mask != compiledFor || compiledFor.isNull()) {
        QString expression = mask.toUpper();
        // "?" stands for itself and "*" for any run of characters; other characters keep their
        // expression meaning, so "." takes any one character.
        expression.replace(QStringLiteral("?"), QStringLiteral("\\?"));
        expression.replace(QStringLiteral("*"), QStringLiteral("[\\S\\s]*"));
        compiled = QRegularExpression(QRegularExpression::anchoredPattern(expression));
        // A null mask is stored as an empty text, which equals a null one, so it is not compiled
        // again at every row.
        compiledFor = mask.isNull() ? QStringLiteral("") : mask;
    }
    // An invalid expression passes no row.
    return compiled.isValid() && compiled.match(text).hasMatch();
}

QString TWinExplorerTVLO::TblFileDimensioneGetText(const TExplorerRow &Row) const
{
    return FormatFileSize(double(Row.Dimensione));
}

void TWinExplorerTVLO::SetItemTvCartelle()
{
    const TExplorerRow *folder = TblCartelle.Current();
    // The drive, a backslash, then the folder's path, which already ends with one. Example:
    // "Docs\\Work\\" under the drive gives the drive plus "\\Docs\\Work\\".
    CurrentPath = sTaveloDrive + QStringLiteral("\\") + (folder ? FolderPath(folder->IdFile) : QString());
    // Counts the files that pass the filter in this folder.
    FStatusPanels[0]->setText(sOggetti + QString::number(TblFile.RecordCount()));
    FStatusPanels[2]->setText(CurrentPath);
    if (folder) {
        // Each call appends the folder shown, even the same one again; the back action takes
        // entries off.
        FolderHistory.append(folder->IdFile);
        FShownFolderId = folder->IdFile;
    }
    // Back needs a previous entry; up needs a folder other than the root.
    actIndietro->setEnabled(FolderHistory.size() >= 2);
    actAvanti->setEnabled(folder && folder->IdFile != 0);
}

void TWinExplorerTVLO::TblFileAfterScroll()
{
    const TExplorerRow *r = TblFile.Current();
    // Only a row with a real, non-negative kind is shown.
    const bool show = r && !r->TipoFile.isNull() && r->Tipo() >= 0;
    if (show) {
        const QString grey = QStringLiteral("<FONT color=\"#A7A7A7\" >");
        // Name, size and date are HTML-escaped, so a name with "<" or "&" shows as typed.
        HTMLInfoStatus->SetHTMLText(grey + QStringLiteral("Filename: </FONT><B>") + r->FileName.toHtmlEscaped() +
                                    QStringLiteral("</B><BR>") + grey + QStringLiteral("Dimensione: </FONT><B>") +
                                    TblFileDimensioneGetText(*r).toHtmlEscaped() + QStringLiteral("</B>  ") + grey +
                                    QStringLiteral("Data Ultima modifica: </FONT><B>") +
                                    FFileModel->DisplayText(TblFile.RecNo(), TExplorerFileModel::colData).toHtmlEscaped() +
                                    QStringLiteral("</B><BR>"));
    }
    // The panel is hidden when there is no file row to describe.
    HTMLInfoStatus->setVisible(show);
}

void TWinExplorerTVLO::DBTvFileFocusedNodeChanged()
{
    // In the save dialog the name follows the list only while the list has focus, so cursor moves
    // made by reloads or filters do not overwrite a typed name.
    if (Mode == emSaveDialog && !DBTvFile->hasFocus())
        return;
    ShowFocusedFileName();
}

void TWinExplorerTVLO::DBTvFileClick()
{
    // A click may end a column resize; the split cursor is dropped first.
    ResetSplitCursor();
    ShowFocusedFileName();
}

QString TWinExplorerTVLO::StatusPanelText(int Panel) const
{
    // Only panels 0 to 2 exist; any other gives an empty text.
    return Panel >= 0 && Panel < 3 ? FStatusPanels[Panel]->text() : QString();
}

void TWinExplorerTVLO::RebuildFolderTree()
{
    // Building the tree selects items; FSyncing keeps those from moving the dataset.
    FSyncing = true;
    FFolderModel->clear();
    QHash<int, QList<int>> children;
    for (int i = 0; i < TblCartelle.RecordCount(); ++i)
        children[TblCartelle.Row(i).IdParent].append(i);
    // From the top-level rows down; a row is placed once, so a circle of parents ends.
    QSet<int> placed;
    // Breadth-first from parent id -1: only rows whose chain of parents reaches a row with parent
    // -1 are placed.
    QList<QPair<QStandardItem *, int>> pending{{FFolderModel->invisibleRootItem(), -1}};
    while (!pending.isEmpty()) {
        const auto [parentItem, parentId] = pending.takeFirst();
        for (int i : children.value(parentId)) {
            const TExplorerRow &r = TblCartelle.Row(i);
            if (placed.contains(i))
                continue;
            placed.insert(i);
            auto *item = new QStandardItem(DisplayFileName(r));
            item->setData(r.IdFile, Qt::UserRole);
            const int image = ImageIndexOf(r);
            if (image >= 0)
                item->setIcon(ImgLsFile.at(image));
            item->setEditable(false);
            parentItem->appendRow(item);
            pending.append({item, r.IdFile});
        }
    }
    // Siblings are sorted by their shown text, which may differ from FolderLess (root and shared
    // root are not kept first by kind).
    FFolderModel->sort(0, Qt::AscendingOrder);
    DBTvCartelle->expandToDepth(0);
    FSyncing = false;
    // No folder counts as shown, so the sync below always records the current one again.
    FShownFolderId = INT_MIN;
    SyncFolderTree();
}

void TWinExplorerTVLO::SyncFolderTree()
{
    const TExplorerRow *folder = TblCartelle.Current();
    QModelIndex target;
    if (folder) {
        // The tree item is found by the folder id in UserRole, anywhere in the tree; the first hit
        // wins.
        const QModelIndexList hits = FFolderModel->match(FFolderModel->index(0, 0), Qt::UserRole, folder->IdFile, 1,
                                                         Qt::MatchExactly | Qt::MatchRecursive);
        if (!hits.isEmpty())
            target = hits.first();
    }
    FSyncing = true;
    if (target.isValid()) {
        // Every parent is expanded so the current folder is visible.
        for (QModelIndex up = target.parent(); up.isValid(); up = up.parent())
            DBTvCartelle->expand(up);
        DBTvCartelle->setCurrentIndex(target);
        DBTvCartelle->scrollTo(target);
    }
    FSyncing = false;
    // Runs even when no tree item was found, so the path still updates.
    FolderNodeChanged();
}

void TWinExplorerTVLO::FolderNodeChanged()
{
    const TExplorerRow *folder = TblCartelle.Current();
    // Nothing is recorded when there is no folder or it is already the one shown.
    if (!folder || folder->IdFile == FShownFolderId)
        return;
    SetItemTvCartelle();
}

void TWinExplorerTVLO::SyncFileList()
{
    // The dataset cursor's place in the sorted list; -1 when it has none.
    const int row = FFileModel->ListRow(TblFile.RecNo());
    FSyncing = true;
    if (row >= 0)
        DBTvFile->setCurrentIndex(FFileModel->index(row, 0));
    else
        DBTvFile->setCurrentIndex(QModelIndex());
    FSyncing = false;
    // Updates the name edit from the new current row.
    FileNodeChanged();
}

void TWinExplorerTVLO::FitFileColumns()
{
    if (!DBTvFile)
        return;
    // Size and date are fitted to their contents only when they are shown.
    for (int column : {int(TExplorerFileModel::colDimensione), int(TExplorerFileModel::colData)})
        if (!DBTvFile->isColumnHidden(column))
            DBTvFile->resizeColumnToContents(column);
    // The widest of the rows' names with their images and the title.
    DBTvFile->resizeColumnToContents(TExplorerFileModel::colNome);
    // The width the names need, so later resizes of the window never make the column narrower than
    // that.
    FNameColumnNeed = DBTvFile->columnWidth(TExplorerFileModel::colNome);
    FitNameColumn();
}

void TWinExplorerTVLO::FitNameColumn()
{
    if (!DBTvFile)
        return;
    QHeaderView *header = DBTvFile->header();
    int others = 0;
    for (int column = 0; column < header->count(); ++column)
        if (column != TExplorerFileModel::colNome && !header->isSectionHidden(column))
            others += header->sectionSize(column);
    // The width the other shown columns leave free in the viewport.
    const int left = DBTvFile->viewport()->width() - others;
    // The name column takes the free width, or what its names need if that is more.
    header->resizeSection(TExplorerFileModel::colNome, qMax(FNameColumnNeed, left));
}

void TWinExplorerTVLO::FileNodeChanged()
{
    DBTvFileFocusedNodeChanged();
}

void TWinExplorerTVLO::FormShow()
{
    // A new drag source at every show, replacing the previous one.
    CreateFileDragSource();
    LblWorkSpace->setTextFormat(Qt::RichText);
    // The user caption is escaped before it goes into rich text.
    LblWorkSpace->setText(QStringLiteral("<P align=\"left\"><B>@crewDrive: </B> %1</P>  ").arg(UserCaption.toHtmlEscaped()));
    ShowHourglass();
    // Set during the first load so FollowChanges waits until it is done.
    FLoading = true;
    ReloadAndLocate(InitialPath);
    if (TblFile.Active()) {
        const bool dialog = Mode == emOpenDialog || Mode == emDeleteDialog;
        // The open and delete dialogs start in the folder tree, the others in the name edit.
        SafeSetFocus(dialog ? static_cast<QWidget *>(DBTvCartelle) : EdNomeFile);
        if (dialog) {
            // Only the open and delete dialogs get a minimum size and the ribbon.
            setMinimumSize(600, 350);
            // The dialog border and the stay-on-top style come with the window's flags (set
            // before it is shown).
            RibbonClient->show();
        }
    } else {
        // A first load that failed closes the window at once.
        SetModalResult(mrCancel);
    }
    // Cleared, so a later show goes to the personal folder instead of this path.
    InitialPath.clear();
    FLoading = false;
    NudgeCursor();
}

void TWinExplorerTVLO::showEvent(QShowEvent *Event)
{
    // The two dialogs belong to the main window, when there is one.
    if (!Event->spontaneous() && (Mode == emSaveDialog || Mode == emOpenDialog) && isWindow() && windowHandle())
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w != this && w->inherits("TWinMain") && w->windowHandle()) {
                // The first top-level main window with a native window becomes the dialog's
                // transient parent.
                windowHandle()->setTransientParent(w->windowHandle());
                break;
            }
    TDialogRibbon::showEvent(Event);
    // Each non-spontaneous show reloads the whole space through FormShow.
    if (!Event->spontaneous())
        FormShow();
}

void TWinExplorerTVLO::hideEvent(QHideEvent *Event)
{
    TDialogRibbon::hideEvent(Event);
    // A cursor left in split shape is dropped when the window hides.
    ResetSplitCursor();
}

void TWinExplorerTVLO::mouseMoveEvent(QMouseEvent *Event)
{
    TDialogRibbon::mouseMoveEvent(Event);
    ResetSplitCursor();
}

bool TWinExplorerTVLO::eventFilter(QObject *Watched, QEvent *Event)
{
    if (DBTvFile && Watched == DBTvFile->viewport() && Event->type() == QEvent::MouseMove)
        ResetSplitCursor();
    if (DBTvFile && Watched == DBTvFile->viewport() && Event->type() == QEvent::Resize)
        FitNameColumn();
    if (Event->type() == QEvent::MouseButtonPress && DBTvFile && DBTvCartelle) {
        auto *mouse = static_cast<QMouseEvent *>(Event);
        if (mouse->button() == Qt::RightButton) {
            if (Watched == DBTvCartelle->viewport()) {
                // A right press in either tree makes the item under the pointer current and opens
                // the menu; the press is swallowed.
                TreeMouseDown(DBTvCartelle, mouse->position().toPoint());
                return true;
            }
            if (Watched == DBTvFile->viewport()) {
                TreeMouseDown(DBTvFile, mouse->position().toPoint());
                return true;
            }
        }
        // The dialogs follow the mouse from their title.
        if ((Watched == HTMLblTitle || Watched == ImgWorkSpace) && mouse->button() == Qt::LeftButton &&
            (Mode == emSaveDialog || Mode == emOpenDialog) && windowHandle()) {
            // The window system moves the window; the press is swallowed.
            windowHandle()->startSystemMove();
            return true;
        }
    }
    return TDialogRibbon::eventFilter(Watched, Event);
}

// ---- dialog acceptance and file operations ----

namespace {

const QString sCancellazione = QStringLiteral("CANCELLAZIONE");
const QString sAttenzione = QStringLiteral("ATTENZIONE");

// The extension of a name from its last "." on; empty when it has none.
QString ExtensionOf(const QString &Name)
{
    // From the last dot of the whole text, so "Docs.old\\readme" gives ".old\\readme"; callers
    // pass bare names.
    const int dot = Name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : Name.mid(dot);
}

QString ChangeExtension(const QString &Name, const QString &Extension)
{
    const int dot = Name.lastIndexOf(QLatin1Char('.'));
    // Replaces from the last dot or appends. Examples: "a.doc" with ".txt" gives "a.txt", "a"
    // gives "a.txt", and an empty Extension strips "b.txt" to "b".
    return (dot < 0 ? Name : Name.left(dot)) + Extension;
}

bool SameName(const QString &A, const QString &B)
{
    return A.compare(B, Qt::CaseInsensitive) == 0;
}

} // namespace

bool TWinExplorerTVLO::IsValidFileName(const QString &Name, bool ShowMessage)
{
    // Passes straight to the free function of that name.
    return ::IsValidFileName(Name, ShowMessage);
}

void TWinExplorerTVLO::BuildOperations()
{
    actRinomina = new QAction(QStringLiteral("Rinomina..."), this);
    actElimina = new QAction(QStringLiteral("Elimina"), this);
    ActionList = new TActionList(this);
    // Each action but refresh gets an update routine; ActionList runs them in UpdateActions before
    // the menu opens.
    ActionList->Add(actNuovaCartella, [this](QAction *A) { actNuovaCartellaUpdate(A); });
    ActionList->Add(actRinomina, [this](QAction *A) { actRinominaUpdate(A); });
    ActionList->Add(actElimina, [this](QAction *A) { actEliminaUpdate(A); });
    ActionList->Add(actSharedFolder, [this](QAction *A) { actSharedFolderUpdate(A); });
    ActionList->Add(actRefresh);
    connect(actNuovaCartella, &QAction::triggered, this, [this] { actNuovaCartellaExecute(); });
    connect(actRinomina, &QAction::triggered, this, [this] { actRinominaExecute(); });
    connect(actElimina, &QAction::triggered, this, [this] { actEliminaExecute(); });
    connect(actSharedFolder, &QAction::triggered, this, [this] { actSharedFolderExecute(); });

    MenuCartellaFile = new QMenu(this);
    // The menu items follow their actions, the new-folder item with a caption of its own.
    auto item = [this](QAction *Action, const QString &Caption) {
        QAction *i = MenuCartellaFile->addAction(Caption);
        i->setEnabled(Action->isEnabled());
        connect(Action, &QAction::changed, i, [i, Action] { i->setEnabled(Action->isEnabled()); });
        connect(i, &QAction::triggered, Action, &QAction::trigger);
        return i;
    };
    advBtnNuovaCartella = item(actNuovaCartella, QStringLiteral("Nuova Cartella..."));
    advBtnElimina = item(actElimina, actElimina->text());
    advBtnRinomina = item(actRinomina, actRinomina->text());
    mnSeparator = MenuCartellaFile->addSeparator();
    mnPermessi = item(actSharedFolder, actSharedFolder->text());
    // Just before the menu shows, MenuCartellaFilePopup updates the actions and hides the
    // folder-only items.
    connect(MenuCartellaFile, &QMenu::aboutToShow, this, [this] { MenuCartellaFilePopup(); });

    connect(BtnOk, &QPushButton::clicked, this, [this] { BtnOkClick(); });
    connect(DBTvFile, &QTreeView::doubleClicked, this, [this] { DBTvFileDblClick(); });
    // The viewports get the right-click menu; the title and image start window moves in the dialog
    // modes.
    for (QWidget *w : {static_cast<QWidget *>(DBTvCartelle->viewport()), static_cast<QWidget *>(DBTvFile->viewport()),
                       static_cast<QWidget *>(HTMLblTitle), static_cast<QWidget *>(ImgWorkSpace)})
        w->installEventFilter(this);
    // The folder tree is the menu's tree until a right click in the file list changes it.
    MenuTree = DBTvCartelle;
}

void TWinExplorerTVLO::BtnOkClick()
{
    // OK does something only in the save and open dialogs.
    if (Mode == emSaveDialog)
        AcceptSave();
    else if (Mode == emOpenDialog)
        AcceptOpen();
}

void TWinExplorerTVLO::DBTvFileDblClick()
{
    ShowFocusedFileName();
    // A double click acts like OK, once the clicked file's name is in the edit and OK is enabled.
    if (BtnOk->isEnabled() && !EdNomeFile->text().trimmed().isEmpty())
        BtnOkClick();
}

void TWinExplorerTVLO::AcceptSave()
{
    const TExplorerRow *folder = TblCartelle.Current();
    // No current folder means nothing to save into; the dialog stays open.
    if (!folder)
        return;
    const int parent = folder->IdFile;
    QString name = EdNomeFile->text();
    if (!DefaultExt.isEmpty())
        name = ChangeExtension(name, DefaultExt);
    if (AcceptSaveName(parent, name)) {
        // FileName is set only once the name is accepted.
        FileName = name;
        SetModalResult(mrOk);
    }
}

bool TWinExplorerTVLO::AcceptSaveName(int Folder, const QString &Name, bool NamedRefusal)
{
    // The master copy is searched, so a folder of the same name counts as well as a file.
    for (int i = 0; i < TblFileXML.RecordCount(); ++i) {
        const TExplorerRow &r = TblFileXML.Row(i);
        if (r.IdParent != Folder || !SameName(r.FileName, Name))
            continue;
        // A read-only row is refused with a message.
        if (r.ReadOnly) {
            ExplorerMessageBox(QStringLiteral("Operazione Impossibile.\r\nIl Documento non può essere sostituito."), Name,
                               MB_ICONERROR);
            return false;
        }
        // An existing row needs the user's yes to be overwritten; only the first row of the same
        // name is asked about.
        if (ExplorerMessageBox(QStringLiteral("ATTENZIONE!!! Documento gia esistente.\r\nCancello e riscrivo?"), Name,
                               MB_YESNO | MB_ICONQUESTION) == IDNO)
            return false;
        break;
    }
    // The name must then be valid; with NamedRefusal the refusal names the file, as is done for
    // drops of several files.
    return ::IsValidFileName(Name, true, NamedRefusal ? Name : QString());
}

void TWinExplorerTVLO::AcceptOpen()
{
    // With no master copy there is nothing to open: the dialog is cancelled.
    if (!TblFileXML.Active()) {
        SetModalResult(mrCancel);
        return;
    }
    const TExplorerRow *file = TblFile.Current();
    // A file in use opens only after the user agrees to continue without changes.
    if (file && file->ReadOnly &&
        ExplorerMessageBox(
            QStringLiteral("ATTENZIONE!!!\r\nIl Documento è in uso e non potrà essere modificato.\r\nVuoi continuare?"),
            sAttenzione, MB_YESNO | MB_ICONWARNING) == IDNO)
        return;
    // The name comes from the edit, not from the current row.
    FileName = EdNomeFile->text();
    SetModalResult(mrOk);
}

QPoint TWinExplorerTVLO::DialogPlace(QWidget *Dialog) const
{
    // Integer division truncates toward zero, as the placement asks.
    return mapToGlobal(QPoint((width() - Dialog->width()) / 2, (height() - Dialog->height()) / 2));
}

void TWinExplorerTVLO::actNuovaCartellaUpdate(QAction *Sender)
{
    const TExplorerRow *f = TblCartelle.Active() ? TblCartelle.Current() : nullptr;
    // In a contact's folders, only where the user may write (the service marks the others).
    Sender->setEnabled(f && !TblCartelle.IsEmpty() && f->Tipo() != TipoFileRoot && f->Tipo() != TipoFileCrewNet &&
                       (!IsInContactGroupArea() || !f->ReadOnly));
}

void TWinExplorerTVLO::actSharedFolderUpdate(QAction *Sender)
{
    const TExplorerRow *f = TblCartelle.Active() ? TblCartelle.Current() : nullptr;
    // Only plain folders can have their sharing edited; the root and the shared root cannot.
    Sender->setEnabled(f && !f->TipoFile.isNull() && f->Tipo() == TipoFileFolder);
}

void TWinExplorerTVLO::actRinominaUpdate(QAction *Sender)
{
    Sender->setEnabled(CanEditMenuRow());
}

void TWinExplorerTVLO::actEliminaUpdate(QAction *Sender)
{
    Sender->setEnabled(CanEditMenuRow());
}

TExplorerDataSet &TWinExplorerTVLO::MenuDataSet()
{
    // The dataset whose row the context menu is about, chosen by the tree last right-clicked.
    return MenuTree == DBTvCartelle ? TblCartelle : TblFile;
}

bool TWinExplorerTVLO::CanEditMenuRow()
{
    TExplorerDataSet &d = MenuDataSet();
    const TExplorerRow *r = d.Active() ? d.Current() : nullptr;
    // No row, or an empty dataset, offers nothing to change.
    if (!r || d.IsEmpty())
        return false;
    if (r->TipoFile.isNull() || r->Tipo() == TipoFileRoot || r->Tipo() == TipoFileCrewNet)
        return false;
    // The top-level folders and the direct children of the shared root cannot be renamed or
    // deleted.
    if (r->IdParent == 0 || r->IdParent == SharedRootId)
        return false;
    // In a contact's folders, a row that the user may change: its folder is one he may write.
    if (!(FSession && AuthInfoIsAdmin(FSession->AuthInfo())) && IsInContactGroupArea()) {
        const auto parent = FXmlIndex.constFind(r->IdParent);
        if (parent == FXmlIndex.constEnd() || TblFileXML.Row(parent.value()).Tipo() != TipoFileFolder ||
            TblFileXML.Row(parent.value()).ReadOnly)
            return false;
    }
    // Files also need the list to offer something to pick (HasSelectableFiles).
    return &d == &TblCartelle || HasSelectableFiles();
}

void TWinExplorerTVLO::actNuovaCartellaExecute()
{
    const quint8 sort = GetSortState();
    const TExplorerRow *folder = TblCartelle.Current();
    if (!folder)
        return;
    // The parent id is kept, since the reload replaces the row the pointer points at.
    const int parent = folder->IdFile;
    auto *dialog = new TDialogSetFileName(this);
    // The folder views stay frozen while the dialog is open.
    TblCartelle.DisableControls();
    dialog->setWindowTitle(QStringLiteral("Crea Nuova Cartella"));
    dialog->SetTitle(QStringLiteral("Nuova cartella"));
    dialog->SetSubtitle(CurrentPath);
    dialog->SetFileName(QStringLiteral("Nuova cartella"));
    dialog->move(DialogPlace(dialog));
    if (dialog->ShowModal() == mrOk) {
        QCoreApplication::processEvents();
        ShowHourglass();
        const QString name = dialog->GetFileName();
        // No sorting while the listing reloads; the old state comes back at the end.
        SetSortState(0);
        // The new folder goes into the current folder, whose path ends with a backslash.
        if (FSession && FSession->MakeDirectory(CurrentPath + name)) {
            LoadListing(CurrentPath);
            if (!TblFile.Active())
                SetModalResult(mrCancel);
            else
                TblCartelle.Locate(
                    [parent, name](const TExplorerRow &R) { return R.IdParent == parent && SameName(R.FileName, name); });
        }
    }
    // Deleted here even though it has a parent, so it does not live as long as the window.
    delete dialog;
    TblCartelle.EnableControls();
    NudgeCursor();
    SetSortState(sort);
}

void TWinExplorerTVLO::actRinominaExecute()
{
    // The tree last right-clicked decides whether a folder or a file is renamed.
    const bool isFolder = MenuTree == DBTvCartelle;
    TExplorerDataSet &d = isFolder ? TblCartelle : TblFile;
    const TExplorerRow *row = d.Current();
    if (!row)
        return;
    const quint8 sort = GetSortState();
    ShowHourglass();
    // Parent, name and use state are copied now; the reload below replaces the rows.
    const int parent = row->IdParent;
    const QString oldName = row->FileName;
    const bool inUse = row->ReadOnly;
    auto *dialog = new TDialogSetFileName(this);
    dialog->setWindowTitle(QStringLiteral("Rinomina File o Cartella"));
    dialog->SetTitle(QStringLiteral("Rinomina "));
    dialog->SetSubtitle(isFolder ? CurrentPath : CurrentPath + oldName);
    dialog->SetFileName(oldName);
    dialog->move(DialogPlace(dialog));
    bool disabled = false;
    if (dialog->ShowModal() == mrOk) {
        QCoreApplication::processEvents();
        ShowHourglass();
        if (inUse) {
            // A row in use is not renamed; the user is told instead.
            ExplorerMessageBox(QStringLiteral("Impossibile rinominare %1!\r\nIl file o la cartella è in uso.").arg(oldName),
                               sAttenzione, MB_ICONERROR);
        } else {
            d.DisableControls();
            disabled = true;
            SetSortState(0);
            QString newName = dialog->GetFileName();
            bool ok = false;
            // The folder whose content changes: the file's, or the one that holds the folder.
            QString changedFolder = CurrentPath;
            if (!isFolder) {
                // A file keeps its old extension whatever is typed: "a.doc" renamed to "b.txt"
                // becomes "b.doc", and "b" becomes "b.doc".
                newName = ChangeExtension(newName, ExtensionOf(oldName));
                dialog->SetFileName(newName);
                ok = FSession && FSession->RenameFile(CurrentPath + oldName, CurrentPath + newName);
            } else {
                // The path with its last folder cut off. Example: "X:\\Docs\\Work\\" (13
                // characters), when LastFolderName gives "Work", leaves 13 - 4 - 1 = 8,
                // "X:\\Docs\\".
                const QString parentPath =
                    CurrentPath.left(CurrentPath.length() - LastFolderName(CurrentPath).length() - 1);
                // The folder's new path ends with a backslash like the old one.
                ok = FSession && FSession->RenameDirectory(CurrentPath, parentPath + newName + QStringLiteral("\\"));
                // The folder that holds the renamed one is the one listed again.
                changedFolder = parentPath;
            }
            if (ok) {
                LoadListing(changedFolder);
                if (!TblFile.Active())
                    SetModalResult(mrCancel);
                else
                    d.Locate([parent, newName](const TExplorerRow &R) {
                        return R.IdParent == parent && SameName(R.FileName, newName);
                    });
            }
        }
    }
    SetSortState(sort);
    NudgeCursor();
    // Enabled only if disabled above, keeping the calls paired.
    if (disabled)
        d.EnableControls();
    delete dialog;
    NudgeCursor();
}

int TWinExplorerTVLO::DeleteSelected()
{
    // Stays mrNo unless the deletion went through.
    int answer = mrNo;
    const bool isFolder = MenuTree == DBTvCartelle;
    TExplorerDataSet &d = isFolder ? TblCartelle : TblFile;
    const TExplorerRow *row = d.Active() ? d.Current() : nullptr;
    if (!row)
        return answer;
    ShowHourglass();
    // Copied before any message box, since the rows may be replaced meanwhile.
    const int id = row->IdFile;
    const int parent = row->IdParent;
    const QString name = row->FileName;
    const bool inUse = row->ReadOnly;
    [&] {
        // The first question must be answered yes.
        if (ExplorerMessageBox(QStringLiteral("ATTENZIONE\r\nVuoi cancellare '%1'?").arg(name), sCancellazione,
                               MB_YESNO | MB_ICONWARNING) != IDYES)
            return;
        // The second asks whether to cancel the deletion: only a no goes on.
        if (ExplorerMessageBox(QStringLiteral("ATTENZIONE\r\nVuoi annullare la cancellazione di '%1'?").arg(name),
                               sCancellazione, MB_YESNO | MB_ICONERROR) != IDNO)
            return;
        if (inUse) {
            ExplorerMessageBox(QStringLiteral("Impossibile eliminare %1!\r\nIl file è in uso.").arg(name), sCancellazione,
                               MB_ICONINFORMATION);
            return;
        }
        // A folder with any row under it in the master copy is not deleted.
        if (isFolder)
            for (int i = 0; i < TblFileXML.RecordCount(); ++i)
                if (TblFileXML.Row(i).IdParent == id) {
                    ExplorerMessageBox(QStringLiteral("Impossibile eliminare %1!\r\nLa cartella non è vuota.").arg(name),
                                       sCancellazione, MB_ICONERROR);
                    return;
                }
        QCoreApplication::processEvents();
        // A folder is the current folder, so its path is CurrentPath; a file is the current
        // folder's path plus its name.
        const bool ok = FSession && (isFolder ? FSession->DeleteDirectory(CurrentPath)
                                              : FSession->DeleteFile(CurrentPath + name));
        if (!ok)
            return;
        // The folder whose content changed: the file's, or the one that held the folder.
        LoadListing(isFolder ? CurrentPath.left(CurrentPath.length() - LastFolderName(CurrentPath).length() - 1)
                             : CurrentPath);
        if (!TblFile.Active()) {
            SetModalResult(mrCancel);
            return;
        }
        if (isFolder)
            LocateFolder([parent](const TExplorerRow &R) { return R.IdFile == parent; });
        answer = mrYes;
    }();
    NudgeCursor();
    return answer;
}

void TWinExplorerTVLO::actSharedFolderExecute()
{
    ShowHourglass();
    // Only when EditPermissions reports a change is the current folder listed again.
    if (FSession && FSession->EditPermissions(CurrentPath)) {
        // The folder's own row comes with its listing.
        LoadListing(CurrentPath);
        if (!TblFile.Active())
            SetModalResult(mrCancel);
    }
    NudgeCursor();
}

void TWinExplorerTVLO::TreeMouseDown(QTreeView *Tree, const QPoint &Pos)
{
    const QModelIndex at = Tree->indexAt(Pos);
    // A click on empty space keeps the current item.
    if (at.isValid())
        Tree->setCurrentIndex(at);
    const QPoint screen = Tree->viewport()->mapToGlobal(Pos);
    // The menu's actions are judged against this tree from now on.
    MenuTree = Tree;
    // Brings the actions' enabled states up to date for the new row before the menu appears.
    ActionList->UpdateActions();
    MenuCartellaFile->popup(screen);
}

void TWinExplorerTVLO::MenuCartellaFilePopup()
{
    ShowHourglass();
    ActionList->UpdateActions();
    const bool folders = MenuTree == DBTvCartelle;
    // New folder, its separator and the sharing item show only for the folder tree.
    advBtnNuovaCartella->setVisible(folders);
    mnSeparator->setVisible(folders);
    mnPermessi->setVisible(folders);
    NudgeCursor();
}

// ---------------------------------------------------------------------------------------------
// Drag and drop with the desktop

namespace {

// Set when a download for a drag failed (for the whole program), cleared when a drag starts.
bool DragFailed = false;

// Closes the wait window when the operation ends, whatever way it ends.
struct TWaitCloser
{
    // Hides the wait window on every way out of the block, returns and exceptions alike.
    ~TWaitCloser() { PrgWindowSide()->HideWait(); }
};

// The temporary copies of dragged files. A drop target may copy the file only after the drop,
// so a copy goes some time after its drag last needed it; a later need of the same file starts
// that time again. Whatever copy is left goes when the program ends.
class TDragCopies
{
public:
    // Removes each copy still listed when the program ends.
    ~TDragCopies()
    {
        for (auto it = FFiles.cbegin(); it != FFiles.cend(); ++it)
            QFile::remove(it.key());
    }

    // A drag needs the file: no earlier removal may take it meanwhile.
    void Need(const QString &File) { FFiles.insert(File, ++FTurn); }

    // The file goes after LifeMs, unless it is needed again before.
    void Keep(const QString &File, int LifeMs)
    {
        const quint64 turn = ++FTurn;
        FFiles.insert(File, turn);
        // The timer runs on the application object; a negative life is taken as 0.
        QTimer::singleShot(std::max(LifeMs, 0), qApp, [this, File, turn] {
            const auto it = FFiles.constFind(File);
            // A later Need or Keep stamped a newer turn. Example: Keep at turn 3, then Need at
            // turn 4: the timer finds 4, not 3, and leaves the file.
            if (it == FFiles.cend() || it.value() != turn)
                return; // needed again since
            FFiles.erase(it);
            QFile::remove(File);
        });
    }

private:
    QHash<QString, quint64> FFiles;
    quint64 FTurn = 0;
};

TDragCopies &DragCopies()
{
    // One list for the whole program, destroyed at its end.
    static TDragCopies copies;
    return copies;
}

} // namespace

void TWinExplorerTVLO::CreateFileDragSource()
{
    // The previous source, if any, goes first.
    delete FFileDragSource;
    FFileDragSource = new TQSDropFileDropSource(this);
    FFileDragSource->DragMode = dmAutomatic;
    // The drag can offer copy and move.
    FFileDragSource->DropEffects = TDropEffects{deNone, deCopy, deMove};
    FFileDragSource->OnStartDrag = [this](const TShiftState &Shift, bool &BeginDrag) {
        FileDropSourceStartDrag(Shift, BeginDrag);
    };
    FFileDragSource->OnGetData = [this](QObject *Sender, bool &Continue) { OnGetDataFile(Sender, Continue); };
    FFileDragSource->OnAfterData = [this](QObject *Sender) { OnAfterDataFile(Sender); };
    // The list becomes the drag control only while the window is active; FormActivate and
    // FormDeactivate switch it later.
    if (isActiveWindow())
        FFileDragSource->SetDragControl(DBTvFile);

    // The file panel is a drop window as long as the window lives (registered once).
    bool registered = false;
    // The file panel is added to the drop controls only once, however often the window is shown.
    for (int i = 0; i < QSDropTarget->DragControlLists.Count(); ++i)
        if (QSDropTarget->DragControlLists.Item(i).DragControl() == PnlFile)
            registered = true;
    if (!registered)
        QSDropTarget->DragControlLists.Add().SetDragControl(PnlFile);
    // No file has been fetched for the new source yet.
    Fetched = false;
}

void TWinExplorerTVLO::FormActivate()
{
    if (FFileDragSource)
        FFileDragSource->SetDragControl(DBTvFile);
}

void TWinExplorerTVLO::FormDeactivate()
{
    if (FFileDragSource)
        FFileDragSource->SetDragControl(nullptr);
}

bool TWinExplorerTVLO::event(QEvent *Event)
{
    // The window's activation reaches the explorer also where it is a child of another window
    // (the "@crewDrive" window): the window system tells the top-level window and its visible
    // children, never a child of its change of state.
    if (Event->type() == QEvent::WindowActivate)
        FormActivate();
    else if (Event->type() == QEvent::WindowDeactivate)
        FormDeactivate();
    return TDialogRibbon::event(Event);
}

void TWinExplorerTVLO::FreeDragDrop()
{
    delete QSDropTarget;
    QSDropTarget = nullptr;
    delete FFileDragSource;
    FFileDragSource = nullptr;
}

void TWinExplorerTVLO::FileDropSourceStartDrag(const TShiftState &, bool &BeginDrag)
{
    // The drag stays off unless every check below passes.
    BeginDrag = false;
    if (!TblFile.Active() || !FSession || !FFileDragSource)
        return;
    // The drag is of the row under the pointer where the button went down, whatever row the
    // list made current meanwhile; that row becomes the current one.
    const QModelIndex pressed = DBTvFile->indexAt(FFileDragSource->PressPos());
    // The press position, not the current row, picks the file; a press on empty space starts
    // nothing.
    const int dataSetRow = pressed.isValid() ? FFileModel->DataSetRow(pressed.row()) : -1;
    if (dataSetRow < 0)
        return;
    if (TblFile.RecNo() != dataSetRow)
        TblFile.MoveTo(dataSetRow);
    const TExplorerRow *row = TblFile.Current();
    const QItemSelectionModel *selection = DBTvFile->selectionModel();
    // Only a real file with a selection and a current item in the list can be dragged.
    if (!row || row->TipoFile.isNull() || row->Tipo() < 0 || !selection || !selection->hasSelection()
        || !DBTvFile->currentIndex().isValid())
        return;
    // A new drag starts with the failure flag and the fetched flag cleared.
    DragFailed = false;
    Fetched = false;
    // The copy goes into the program's own folder; the name comes from the service: where the
    // local file system cannot take it, the copy gets one it takes.
    const QString folder = GetDragCopyDirectory();
    if (folder.isEmpty()) {
        ExplorerMessageBox(sNessunaCartellaCopie, sErroreCaption, MB_ICONERROR);
        return;
    }
    QString local, notice;
    // LocalFileInFolder gives the local path of the copy and, when that name differs from the
    // document's, a notice to show after the drag.
    LocalFileInFolder(folder, row->FileName, local, notice);
    const QString name = row->FileName;
    const QString remote = CurrentPath + name;
    const bool inUse = StatoImage(*row) == imgInUse;
    // The file is there before the drag begins: a drop target may read it at once, at any
    // time and at its own pace, whatever its patience for the drag's data.
    DragCopies().Need(local);
    if (!FetchDraggedFile(remote, local, inUse)) {
        DragFailed = true;
        // A failed download still schedules the removal of whatever was written.
        DragCopies().Keep(local, DragCopyLifeMs);
        return;
    }
    FDragFileName = name;
    FDragRemotePath = remote;
    FDragLocalFile = local;
    FDragNotice = notice;
    FFileDragSource->Files.clear();
    // The drag offers the single local copy.
    FFileDragSource->Files << local;
    Fetched = true;
    BeginDrag = true;
}

bool TWinExplorerTVLO::FetchDraggedFile(const QString &Remote, const QString &Local, bool InUse)
{
    const QPoint pos = QCursor::pos();
    // The wait window shows at the pointer; the closer hides it on every return.
    PrgWindowSide()->ShowWait(QStringLiteral("Copia da @crewDrive"), QStringLiteral("Inizializzazione ..."), pos.x(),
                              pos.y());
    TWaitCloser closer;
    // The download takes the document in use for the user. That lock is the drag's own only
    // when the user did not hold one already (a document opened for editing, the lock of an
    // automation client): a lock the user holds stays, and stays in the list that renews it.
    const bool heldBefore = FSession->LockedFiles().contains(Remote, Qt::CaseInsensitive);
    TFileProperties props;
    InitFileProperties(props, QString());
    // A failed download returns false with any lock it took left as it is.
    if (!FSession->DownloadFile(Remote, Local, props))
        return false;
    // A document taken in use by the copy is left free again, unless it was in use before.
    if (!heldBefore && !InUse && FSession->CanWrite(Remote, true))
        FSession->UnlockFile(Remote, true);
    return true;
}

void TWinExplorerTVLO::OnGetDataFile(QObject *, bool &Continue)
{
    // The file was fetched before the drag began: every request of the target gets its path,
    // unless there is no file (a drag whose fetch failed never began).
    Continue = Fetched && !DragFailed && !FDragLocalFile.isEmpty();
}

void TWinExplorerTVLO::OnAfterDataFile(QObject *)
{
    // A file manager may copy the dropped file only after the drag has ended: the copy is
    // removed a while later, not at once.
    if (!FDragLocalFile.isEmpty())
        DragCopies().Keep(FDragLocalFile, DragCopyLifeMs);
    // The name the copy has, where it is not the document's, is told once the drag is over.
    if (!FDragNotice.isEmpty()) {
        const QString notice = FDragNotice;
        // Cleared before the box shows, so the notice appears once per drag.
        FDragNotice.clear();
        ExplorerMessageBox(notice, sAttenzioneCaption, MB_ICONINFORMATION);
    }
}

void TWinExplorerTVLO::QSDropTargetSetFormatAccept(QObject *, QObject *, QObject *, TQSDragType, const TShiftState &,
                                                   bool &AcceptDrag, TQSClpbrdFormats &aClpbrdFmat)
{
    // Every drag is accepted with one format chosen by its index.
    AcceptDrag = true;
    aClpbrdFmat.clear();
    AddFormatByIndex(aClpbrdFmat, 165);
    const TWindowHandle handle(this);
    // The window is brought to the top, within its parent and as a root window.
    BringTopChildWindow(handle);
    BringRootWindowToTop(handle);
}

qint32 TWinExplorerTVLO::QSDropTargetDragEnter(QObject *, QObject *Target, QObject *Source, const QMimeData *,
                                               const TShiftState &, const QPoint &, TQSDropEffects &,
                                               TQSClpbrdFormats &)
{
    // A drag between two widgets of the program is cancelled; a drag from outside goes on.
    if (Target && Target->isWidgetType() && Source && Source->isWidgetType())
        return OLE_DRAGDROP_S_CANCEL;
    return OLE_S_OK;
}

qint32 TWinExplorerTVLO::QSDropTargetDragOver(QObject *, QObject *Target, QObject *Source, const TShiftState &,
                                              const QPoint &, TQSDropEffects &, const TQSFormatEtc &, int)
{
    // Dragging over the control it started from is cancelled.
    return Target == Source ? OLE_DRAGDROP_S_CANCEL : OLE_S_OK;
}

qint32 TWinExplorerTVLO::QSDropTargetDrop(const QMimeData *dataObj, const TShiftState &, const QPoint &,
                                          TQSDropEffects &)
{
    // Every local file of the drop, for the upload that follows.
    FDroppedFiles.clear();
    if (dataObj)
        for (QUrl url : dataObj->urls()) {
            // Only local files are taken; other links are skipped.
            if (!url.isLocalFile())
                continue;
            // The host "localhost" is cleared, so toLocalFile gives a plain path.
            if (url.host() == QLatin1String("localhost"))
                url.setHost(QString());
            // An empty path is skipped.
            if (!url.toLocalFile().isEmpty())
                FDroppedFiles << url.toLocalFile();
        }
    return OLE_S_OK;
}

void TWinExplorerTVLO::QSDropTargetDropXML(QObject *, QObject *, QObject *, const TQSFormatEtc &, QString &aXMLString,
                                           int, const TQSDropEffects &)
{
    const QPoint pos = QCursor::pos();
    // The text carries the first file; the others of the same drop come along.
    QStringList dropped = FDroppedFiles;
    // Used once: a later drop starts with an empty list.
    FDroppedFiles.clear();
    // The remembered list is used only when its first file is the one in the text; otherwise only
    // that one file is uploaded.
    if (dropped.isEmpty() || dropped.first() != aXMLString)
        dropped = QStringList{aXMLString};
    QStringList locals;
    try {
        // Every file must exist: one missing file shows the error and nothing at all is uploaded.
        for (const QString &file : dropped)
            locals << ShortToLongFileName(file);
    } catch (const std::exception &e) {
        ExplorerMessageBox(QString::fromUtf8(e.what()), sErroreCaption, MB_ICONERROR);
        return;
    }
    PrgWindowSide()->ShowWait(QStringLiteral("Copia nel @crewDrive"), QStringLiteral("Inizializzazione ..."), pos.x(),
                              pos.y());
    // The wait window stays for all uploads and closes after the last.
    TWaitCloser closer;
    const TWindowHandle handle(this);
    BringTopChildWindow(handle);
    BringRootWindowToTop(handle);
    for (const QString &local : locals)
        UploadDroppedFile(local, locals.size() > 1);
}

void TWinExplorerTVLO::UploadDroppedFile(const QString &LocalFile, bool OneOfSeveral)
{
    const TExplorerRow *folder = TblCartelle.Active() ? TblCartelle.Current() : nullptr;
    // Nothing is uploaded without a current folder and a session.
    if (!folder || !FSession)
        return;
    const QString name = QFileInfo(LocalFile).fileName();
    // The name is checked against the current folder, with the same read-only refusal and
    // overwrite question as the save dialog.
    if (!AcceptSaveName(folder->IdFile, name, OneOfSeveral))
        return;
    // A question may have closed the wait window.
    PrgWindowSide()->UpdateWaitMessage(QString());
    const QString remote = CurrentPath + name;
    // The file is uploaded as a plain file into the current folder; on success the folder is
    // listed again and the uploaded file made current.
    if (FSession->UploadFile(remote, LocalFile, TipoFileOther, QString()))
        ReloadAndLocate(remote, CurrentPath);
}
