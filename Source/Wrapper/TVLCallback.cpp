/*
 * Adapts the event sink's callbacks to virtual member functions. The constructor binds each sink
 * callback to a lambda that calls the matching virtual on this handler, so Connect only has to
 * attach the sink to a library object. The lambdas capture this, and the sink lives exactly as
 * long as the handler that owns it.
 */
#include "TVLCallback.h"

TTVLCallbackHandler::TTVLCallbackHandler() : FEventSink(std::make_unique<TITVLEventSourceEvents>())
{
    // The handlers are virtual: a derived class's override receives the event.
    TITVLEventSourceEvents &s = *FEventSink;
    s.OnEvent1 = [this](const QString &T) { OnEvent1(T); };
    s.OnEvent2 = [this](const QString &T) { OnEvent2(T); };
    s.OnEvent3 = [this](int A, const QString &T) { OnEvent3(A, T); };
    s.OnEvent4 = [this](int A, const QString &T) { OnEvent4(A, T); };
    s.OnTvlConnectionStatusChange = [this](const QString &T) { OnTvlConnectionStatusChange(T); };
    s.OnMsgNotification = [this](int A, int B, int C, int D, const QString &T) { OnMsgNotification(A, B, C, D, T); };
    s.OnUserStatusNotification = [this](int A, int B, int C, const QString &T) { OnUserStatusNotification(A, B, C, T); };
    s.OnRelationNotification = [this](int A, int B, int C, int D, const QString &T) {
        OnRelationNotification(A, B, C, D, T);
    };
    s.OnCallNotification = [this](int A, int B, int C, int D, const QString &T) { OnCallNotification(A, B, C, D, T); };
    // Event 10 reaches the virtual Log rather than an On-handler.
    s.OnLog = [this](int Code, const QString &T) { Log(Code, T); };
}

TTVLCallbackHandler::~TTVLCallbackHandler() = default;

bool TTVLCallbackHandler::Connect(ITVLClient *Source) noexcept
{
    // A null source is rejected before the sink sees it.
    if (!Source)
        return false;
    try {
        // Any exception from attaching is turned into false, which keeps the noexcept promise.
        FEventSink->Connect(Source);
        return true;
    } catch (...) {
        return false;
    }
}

void TTVLCallbackHandler::Disconnect() noexcept
{
    // FEventSink is created in the constructor and never reset, so it is never null here.
    FEventSink->Disconnect();
}
