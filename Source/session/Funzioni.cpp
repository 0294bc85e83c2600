/*
 * Thin wrappers over the cursor and work-area helpers, plus helpers that keep no state: clamping a
 * form position, splitting "/"-separated paths, reading and writing bits of a 64-bit flag word,
 * and building "$Name$" query pieces for page addresses. GetProgramPathAndName goes through
 * FolderWithoutBackslash, which appends a "/" and then lets ExtractFolder cut at the last one, so
 * a trailing separator is dropped whether or not it was there.
 */
#include "Funzioni.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <algorithm>

#include "Cursor.h"
#include "SysText.h"
#include "WorkArea.h"

void ShowHourglass()
{
    CursorHelper()->ShowHourglass();
}

void NudgeCursor()
{
    CursorHelper()->NudgeCursor();
}

void GetWorkArea(QRect &Rect)
{
    IWorkArea *area = WorkArea();
    QRect r;
    // When the platform cannot give the work area, r is discarded and the full screen from the
    // origin is used instead.
    if (area->QueryWorkArea(r)) {
        Rect = r;
        return;
    }
    const QSize screen = area->ScreenSize();
    Rect = QRect(0, 0, screen.width(), screen.height());
}

QPoint PlaceInWorkArea(const QPoint &Position, const QSize &FormSize, const QSize &WorkAreaSize)
{
    // The min is taken before the max, so a form wider than the work area lands at 0, never
    // negative: x 900, form 300, work 1024 gives min(900, 724) = 724; a form 1200 wide gives
    // min(900, -176) = -176, raised to 0.
    const int left = std::max(0, std::min(Position.x(), WorkAreaSize.width() - FormSize.width()));
    const int top = std::max(0, std::min(Position.y(), WorkAreaSize.height() - FormSize.height()));
    return QPoint(left, top);
}

QString ExtractFolder(const QString &Path)
{
    // Only "/" is searched. A path with no "/" gives an empty folder, and so does "/f.txt", whose
    // slash sits at index 0.
    const qsizetype slash = Path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : Path.left(slash);
}

QString FolderWithoutBackslash(const QString &Folder)
{
    QString f = Folder;
    // "/a/b" becomes "/a/b/" and is cut back to "/a/b"; "/a/b/" is cut unchanged; an empty folder
    // becomes "/" and gives an empty result.
    if (!f.endsWith(QLatin1Char('/')))
        f += QLatin1Char('/');
    return ExtractFolder(f);
}

void GetProgramPathAndName(QString &Folder, QString &Name)
{
    const QFileInfo exe(QCoreApplication::applicationFilePath());
    Folder = FolderWithoutBackslash(exe.absolutePath());
    Name = exe.fileName().toUpper();
}

bool IsBitSet(int Bit, qint64 Flags)
{
    // The range guard matters because shifting a 64-bit value by 64 or more is undefined.
    if (Bit < 0 || Bit > 63)
        return false;
    // The shift works on an unsigned copy, so bit 63 of a negative word reads as a plain bit:
    // Flags -1 with Bit 63 gives true.
    return (quint64(Flags) >> Bit) & 1u;
}

void SetBit(int Bit, bool On, qint64 &Flags)
{
    if (Bit < 0 || Bit > 63)
        return;
    // The 1 is widened before the shift, so bits 32 to 63 are reachable.
    const quint64 mask = quint64(1) << Bit;
    Flags = qint64(On ? (quint64(Flags) | mask) : (quint64(Flags) & ~mask));
}

QString PrefixChar(const QString &Text, QChar Ch)
{
    const QString t = TrimText(Text);
    // An empty trimmed text stays empty rather than becoming a lone Ch.
    if (t.isEmpty() || t.startsWith(Ch))
        return t;
    return Ch + t;
}

QString DollarPlaceholder(const QString &Name)
{
    QString n = Name;
    // Every "$" is stripped first, so "$id" gives "$id$" and not "$$id$".
    n.remove(QLatin1Char('$'));
    return QLatin1Char('$') + n + QLatin1Char('$');
}

QString UrlQueryParam(const QString &Name, bool First)
{
    // For example, ("user", true) gives "?user=$user$", and ("id", false) gives "&id=$id$".
    return (First ? QLatin1String("?") : QLatin1String("&")) + Name + QLatin1Char('=') + DollarPlaceholder(Name);
}

bool IsWindowsVersion6OrLater()
{
    return true;
}
