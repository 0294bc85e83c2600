// What the tests under the window manager share: the pointer and the keyboard driven through
// the X server's test extension (xdotool), as a person would, and the stacking and focus as
// the window manager tells them.
#pragma once

#include <QApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "TestSupport.h"

namespace wmtest {

inline QString RunTool(const QString &Program, const QStringList &Args)
{
    QProcess p;
    p.start(Program, Args);
    if (!p.waitForFinished(10000))
        return QString();
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// A click of the button (1 left, 3 right) at a point of the screen.
inline void ClickAtScreen(QPoint Global, int Button = 1)
{
    RunTool(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(Global.x()), QString::number(Global.y()),
                                    QStringLiteral("click"), QString::number(Button)});
}

// A click in the middle of a widget, where the window system shows it.
inline void ClickWidget(QWidget *W, int Button = 1)
{
    ClickAtScreen(W->mapToGlobal(W->rect().center()), Button);
}

// Key presses by their names ("Return", "alt+F4").
inline void PressKeys(const QStringList &Keys)
{
    RunTool(QStringLiteral("xdotool"), QStringList{QStringLiteral("key"), QStringLiteral("--clearmodifiers")} + Keys);
}

inline void TypeText(const QString &Text)
{
    RunTool(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), Text});
}

// The window manager's list of the client windows from the bottom to the top.
inline QList<quint64> StackingOrder()
{
    const QString out = RunTool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
    QList<quint64> ids;
    static const QRegularExpression hex(QStringLiteral("0x[0-9a-fA-F]+"));
    for (auto it = hex.globalMatch(out); it.hasNext();)
        ids << it.next().captured().toULongLong(nullptr, 16);
    return ids;
}

// The window that the window manager has made active.
inline quint64 ActiveWindow()
{
    const QString out = RunTool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_ACTIVE_WINDOW")});
    static const QRegularExpression hex(QStringLiteral("0x[0-9a-fA-F]+"));
    const auto m = hex.match(out);
    return m.hasMatch() ? m.captured().toULongLong(nullptr, 16) : 0;
}

// Whether the window manager stacks Upper's window above Lower's.
inline bool StackedAbove(QWidget *Upper, QWidget *Lower)
{
    const QList<quint64> order = StackingOrder();
    const qsizetype u = order.indexOf(quint64(Upper->window()->winId()));
    const qsizetype l = order.indexOf(quint64(Lower->window()->winId()));
    return u >= 0 && l >= 0 && u > l;
}

// The window is on the screen, active for the window manager and for Qt.
inline bool HasTheFocus(QWidget *W)
{
    return W->isVisible() && ActiveWindow() == quint64(W->window()->winId()) &&
           QApplication::activeWindow() == W->window();
}

// Every window of that kind hands itself once to OnShown when it is on the screen, looked for
// every 10 ms while the watcher lives.
template <class TWindow>
class TShownWatcher
{
public:
    explicit TShownWatcher(std::function<void(TWindow *)> OnShown) : FOnShown(std::move(OnShown))
    {
        QObject::connect(&FTimer, &QTimer::timeout, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *t = qobject_cast<TWindow *>(w);
                if (!t || !t->isVisible() || FSeen.contains(t))
                    continue;
                FSeen << t;
                FOnShown(t);
            }
        });
        FTimer.start(10);
    }

private:
    std::function<void(TWindow *)> FOnShown;
    QTimer FTimer;
    QList<QPointer<TWindow>> FSeen;
};

} // namespace wmtest
