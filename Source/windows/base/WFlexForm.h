// The base form of the windows that host a movie: it wires the movie host to the window,
// routes the movie's FSCommand notifications to one virtual handler, sends requests to the
// movie as invoke XML and hands the right and middle mouse buttons to the movie as requests.
//
// The handshake that every host follows: it sets the host's Movie and calls AttachFlash in
// DoCreate, keeps a ready flag (false at creation) that it sets on the movie's "INITOK", and
// before a request waits for the flag with WaitFlashReady; it sends the request whether or
// not the flag came.
#pragma once

#include "MovieHost.h"
#include "WSuper.h"

class TWinFlexForm : public TWinSuper
{
    Q_OBJECT
public:
    using TWinSuper::TWinSuper;

    // The movie's external calls; they get no answer.
    virtual void FlashCall(QObject *Sender, const QString &Request);
    // The movie's FSCommand notifications; each window handles its own.
    virtual void FSCommand(QObject *Sender, const QString &Command, const QString &Args);

    // Wires the host's events to this window; true.
    bool AttachFlash(TShockwaveFlash *Flash);
    // Sends one request with one text argument to the movie; the answer is dropped. Nothing
    // when Flash is null.
    void FlashInvoke(TShockwaveFlash *Flash, const QString &Name, const QString &Arg);
    // The request's text: <invoke name="..."><arguments><string>...</string></arguments></invoke>,
    // the name and the argument with &, <, > and the double quote written as entities.
    static QString InvokeRequest(const QString &Name, const QString &Arg);

    // Waits until Ready holds, at most FlashReadyTimeout ms, in steps of a FlashReadyStep ms
    // sleep followed by the pending events (also the "INITOK" that sets the flag). A wait
    // asked for inside a running wait of this window returns at once. Returns false when the
    // window was freed during the wait: the caller must not touch it then.
    bool WaitFlashReady(const bool &Ready);
    bool InFlashWait() const { return FInFlashWait; }

    static constexpr int FlashReadyTimeout = 5000;
    static constexpr int FlashReadyStep = 25;

    // The handlers of the host's events.
    void DoFlashFSCommand(QObject *Sender, const QString &Command, const QString &Args);
    void FlashRButtonDown(TShockwaveFlash *Sender);
    void FlashRButtonUp(TShockwaveFlash *Sender);
    void FlashMButtonDown(TShockwaveFlash *Sender);
    void FlashMButtonUp(TShockwaveFlash *Sender);

private:
    bool FInFlashWait = false;
};
