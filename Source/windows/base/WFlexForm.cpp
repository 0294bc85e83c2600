/*
 * Connects a movie host's signals to this window and turns them into calls of the virtual handlers
 * or into requests sent back to the movie. FSCommand notifications and external calls go to
 * FSCommand and FlashCall, and each right or middle button event becomes an invoke request named
 * after the event. Every handler runs inside Guarded, so an exception is logged and goes no
 * further.
 */
#include "WFlexForm.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QtGlobal>
#include <exception>

namespace {

// Runs a handler of a movie event; nothing escapes into the host's signal.
template <typename F> void Guarded(const char *What, F &&Handler)
{
    try {
        Handler();
    } catch (const std::exception &e) {
        // The label comes first, as "Movie call: " followed by what(); other exception types log
        // only the label.
        qWarning("%s: %s", What, e.what());
    } catch (...) {
        qWarning("%s failed", What);
    }
}

} // namespace

void TWinFlexForm::FlashCall(QObject *, const QString &)
{
}

void TWinFlexForm::FSCommand(QObject *, const QString &, const QString &)
{
}

bool TWinFlexForm::AttachFlash(TShockwaveFlash *Flash)
{
    // A null host is not an error: nothing is wired and the result is still true.
    if (!Flash)
        return true;
    connect(Flash, &TShockwaveFlash::OnFSCommand, this,
            [this, Flash](const QString &Command, const QString &Args) { DoFlashFSCommand(Flash, Command, Args); });
    connect(Flash, &TShockwaveFlash::OnFlashCall, this, [this, Flash](const QString &Request) {
        Guarded("Movie call", [&] { FlashCall(Flash, Request); });
    });
    connect(Flash, &TShockwaveFlash::OnRButtonDown, this, &TWinFlexForm::FlashRButtonDown);
    connect(Flash, &TShockwaveFlash::OnRButtonUp, this, &TWinFlexForm::FlashRButtonUp);
    connect(Flash, &TShockwaveFlash::OnMButtonDown, this, &TWinFlexForm::FlashMButtonDown);
    connect(Flash, &TShockwaveFlash::OnMButtonUp, this, &TWinFlexForm::FlashMButtonUp);
    return true;
}

QString TWinFlexForm::InvokeRequest(const QString &Name, const QString &Arg)
{
    return QLatin1String("<invoke name=\"") + MovieXmlEscape(Name) + QLatin1String("\"><arguments><string>")
           + MovieXmlEscape(Arg) + QLatin1String("</string></arguments></invoke>");
}

void TWinFlexForm::FlashInvoke(TShockwaveFlash *Flash, const QString &Name, const QString &Arg)
{
    if (!Flash)
        return;
    Flash->CallFunction(InvokeRequest(Name, Arg));
}

bool TWinFlexForm::WaitFlashReady(const bool &Ready)
{
    // A nested call, such as one made from an event handled during an outer wait, returns true at
    // once; the outer loop keeps watching its flag.
    if (FInFlashWait)
        return true;
    // The QPointer becomes null when an event handled inside the loop deletes the window.
    const QPointer<TWinFlexForm> self(this);
    FInFlashWait = true;
    QElapsedTimer clock;
    clock.start();
    // Ready is read through the reference, so a handler run by processEvents that sets it ends the
    // loop; 5000 / 25 gives at most about 200 sleeps, plus event time.
    while (!Ready && clock.elapsed() < FlashReadyTimeout) {
        QThread::msleep(FlashReadyStep);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (!self)
            return false;
    }
    // Reached both when the flag came and on timeout; the result does not tell them apart.
    FInFlashWait = false;
    return true;
}

void TWinFlexForm::DoFlashFSCommand(QObject *Sender, const QString &Command, const QString &Args)
{
    Guarded("Movie command", [&] { FSCommand(Sender, Command, Args); });
}

void TWinFlexForm::FlashRButtonDown(TShockwaveFlash *Sender)
{
    Guarded("Movie button", [&] { FlashInvoke(Sender, QStringLiteral("OnRButtonDown"), QString()); });
}

void TWinFlexForm::FlashRButtonUp(TShockwaveFlash *Sender)
{
    Guarded("Movie button", [&] { FlashInvoke(Sender, QStringLiteral("OnRButtonUp"), QString()); });
}

void TWinFlexForm::FlashMButtonDown(TShockwaveFlash *Sender)
{
    Guarded("Movie button", [&] { FlashInvoke(Sender, QStringLiteral("OnMButtonDown"), QString()); });
}

void TWinFlexForm::FlashMButtonUp(TShockwaveFlash *Sender)
{
    Guarded("Movie button", [&] { FlashInvoke(Sender, QStringLiteral("OnMButtonUp"), QString()); });
}
