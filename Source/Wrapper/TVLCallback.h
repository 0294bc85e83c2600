// Receives the media library's events through a sink of its own and routes them to ten
// virtual handlers, which do nothing here.
#pragma once

#include <QString>
#include <memory>

#include "TVLComEvents.h"

class TTVLCallbackHandler
{
public:
    TTVLCallbackHandler();
    virtual ~TTVLCallbackHandler();
    TTVLCallbackHandler(const TTVLCallbackHandler &) = delete;
    TTVLCallbackHandler &operator=(const TTVLCallbackHandler &) = delete;

    // Connects the sink to the library object; false (never an exception) when that fails.
    bool Connect(ITVLClient *Source) noexcept;
    // Errors are swallowed.
    void Disconnect() noexcept;

    virtual void OnEvent1(const QString &Text) {}
    virtual void OnEvent2(const QString &Text) {}
    virtual void OnEvent3(int A, const QString &Text) {}
    virtual void OnEvent4(int A, const QString &Text) {}
    virtual void OnTvlConnectionStatusChange(const QString &Text) {}
    virtual void OnMsgNotification(int A, int B, int C, int D, const QString &Text) {}
    virtual void OnUserStatusNotification(int A, int B, int C, const QString &Text) {}
    virtual void OnRelationNotification(int A, int B, int C, int D, const QString &Text) {}
    virtual void OnCallNotification(int A, int B, int C, int D, const QString &Text) {}
    virtual void Log(int Code, const QString &Text) {}

protected:
    TITVLEventSourceEvents &EventSink() { return *FEventSink; }

private:
    std::unique_ptr<TITVLEventSourceEvents> FEventSink;
};
