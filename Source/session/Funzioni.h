// Small routines shared by the windows and modules: the hourglass, safe focusing, the work
// area, folder paths, bringing windows to the front, 64-bit flag words, the pieces of the
// service page addresses and the Windows version test.
//
// Paths use "/" as their separator. A window handle is a guarded pointer to the window; it
// reads as null once the window is gone.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>

class QObject;
class QWidget;

using TWindowHandle = QPointer<QWidget>;

// ---- cursor ----

// The wait cursor at once; it goes with NudgeCursor or the next mouse move.
void ShowHourglass();
// Ends the hourglass: the cursor is set again where it stands, so that the window under it
// shows its own shape.
void NudgeCursor();

// ---- focus (window library) ----

// True when the control and its form are enabled and showing, so that it can take the focus.
bool CanFocusControl(QWidget *Control);
// Sets the focus only when CanFocusControl holds; never raises.
void SafeSetFocus(QWidget *Control);

// ---- work area and placing ----

// The desktop work area; (0, 0, screen width, screen height) when the platform cannot tell it.
void GetWorkArea(QRect &Rect);
// The position that PlaceFormInWorkArea gives a form of that size: Left := min(Left, work
// width - form width), Top := min(Top, work height - form height), each at least 0. The work
// area's origin is not added.
QPoint PlaceInWorkArea(const QPoint &Position, const QSize &FormSize, const QSize &WorkAreaSize);
// Moves the form to the position kept inside the work area (window library).
void PlaceFormInWorkArea(QWidget *Form, const QPoint &Position);

// ---- paths and program file ----

// The folder part of a path without its trailing separator ("/a/b/f.txt" gives "/a/b").
QString ExtractFolder(const QString &Path);
// The folder without its trailing separator, whether or not it had one.
QString FolderWithoutBackslash(const QString &Folder);
// The folder of the running program without trailing separator, and its file name in upper case.
void GetProgramPathAndName(QString &Folder, QString &Name);

// ---- windows (window library) ----

// The first form met walking up the owners (parents) of the component; nullptr when none is
// a form. A form is a top-level window or a base form of the program docked inside another.
QWidget *FindParentForm(QObject *Component);
// Raises and activates the top-level window of the handle's window.
void BringRootWindowToTop(const TWindowHandle &Window);
// The window's topmost child, when there is one that is visible and enabled: its top-level
// window is shown normal (ShowTopChildWindow) or raised (BringTopChildWindow), then pending
// events run. Errors are swallowed.
void ShowTopChildWindow(const TWindowHandle &Window);
void BringTopChildWindow(const TWindowHandle &Window);

// ---- flag words: bits numbered from 0 to 63 ----

// False for a bit outside 0..63.
bool IsBitSet(int Bit, qint64 Flags);
// A bit outside 0..63 leaves the flags unchanged.
void SetBit(int Bit, bool On, qint64 &Flags);

// ---- pieces of page addresses ----

// The trimmed text with Ch in front, unless it is empty or already starts with Ch.
QString PrefixChar(const QString &Text, QChar Ch);
// The name without its "$" characters, between two "$".
QString DollarPlaceholder(const QString &Name);
// "?" (First) or "&", then Name=$Name$.
QString UrlQueryParam(const QString &Name, bool First);

// ---- system ----

// The base forms switch off the ribbon's own caption drawing when this holds; here it always does.
bool IsWindowsVersion6OrLater();
