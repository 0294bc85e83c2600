// The generic receiving end of the media library's events: a sink that connects itself to the
// library object and hands every incoming event, as one TComEventData, to DoInvoke.
#pragma once

#include <QString>
#include <QVariantList>

#include "TVLClient.h"

// One incoming event: its number and its arguments by declared position.
class TComEventData
{
public:
    TComEventData(int DispId, const QVariantList &Args);

    int DispId() const { return FDispId; }
    int ArgCount() const { return int(FArgs.size()); }
    // The integer at that position; 0 when the position is outside the list or the argument is
    // not an integer. Wider integers give their low 32 bits.
    int GetArgInteger(int Position) const;
    // The text at that position; empty when the position is outside the list or the argument
    // is not a text.
    QString GetArgString(int Position) const;

private:
    int FDispId;
    QVariantList FArgs;
};

// Not copyable; lives until its owner frees it, which disconnects it.
class TComEventSinkBase : public ITVLEventSink
{
public:
    TComEventSinkBase() = default;
    ~TComEventSinkBase() override;
    TComEventSinkBase(const TComEventSinkBase &) = delete;
    TComEventSinkBase &operator=(const TComEventSinkBase &) = delete;

    // Disconnects first, then advises Source of this sink. Raises "Unable to connect.\r%s"
    // when the source offers no events or advising fails.
    void Connect(ITVLClient *Source);
    // Nothing when not connected; a failing unadvise is swallowed. Disconnected either way.
    void Disconnect() noexcept;
    bool IsConnected() const { return FSource != nullptr; }

    // Runs DoInvoke on the event; nothing raised inside leaves this call.
    void Deliver(int EventId, const QVariantList &Args) final;

protected:
    virtual bool DoInvoke(const TComEventData &Call) = 0;

private:
    ITVLClient *FSource = nullptr;
};

// The message of whatever was raised: the program's exception, any standard one, or a fixed
// text for anything else. Call inside a catch block only.
QString CurrentExceptionMessage();
