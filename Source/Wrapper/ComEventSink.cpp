/*
 * Turns each event the library delivers into a TComEventData and passes it to the subclass's
 * DoInvoke, and attaches or detaches the sink through the source's Advise and Unadvise. Connect
 * always disconnects first, so a sink is attached to at most one source at a time. Connection
 * failures come back as one Exception carrying the caught message.
 */
#include "ComEventSink.h"

#include <QMetaType>
#include <exception>

#include "SysText.h"

TComEventData::TComEventData(int DispId, const QVariantList &Args) : FDispId(DispId), FArgs(Args) {}

int TComEventData::GetArgInteger(int Position) const
{
    if (Position < 0 || Position >= FArgs.size())
        return 0;
    const QVariant &v = FArgs.at(Position);
    switch (v.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        // Going through quint64 keeps the low 32 bits, so a LongLong of 0x100000005 gives 5 and an
        // Int of -1 comes back as -1.
        return int(quint32(v.toULongLong()));
    default:
        return 0;
    }
}

QString TComEventData::GetArgString(int Position) const
{
    if (Position < 0 || Position >= FArgs.size())
        return QString();
    const QVariant &v = FArgs.at(Position);
    return v.metaType().id() == QMetaType::QString ? v.toString() : QString();
}

QString CurrentExceptionMessage()
{
    try {
        // Rethrows the exception being handled; with none active this calls std::terminate.
        throw;
    } catch (const Exception &e) {
        return e.Message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown exception");
    }
}

TComEventSinkBase::~TComEventSinkBase()
{
    Disconnect();
}

void TComEventSinkBase::Connect(ITVLClient *Source)
{
    Q_ASSERT(Source);
    Disconnect();
    try {
        if (!Source)
            throw Exception(QStringLiteral("No source object"));
        if (!Source->Advise(this))
            throw Exception(QStringLiteral("The object offers no connection point for these events"));
        // Set only after Advise succeeds, so a failed connect leaves the sink disconnected.
        FSource = Source;
    } catch (...) {
        throw Exception(QStringLiteral("Unable to connect.\r%1").arg(CurrentExceptionMessage()));
    }
}

void TComEventSinkBase::Disconnect() noexcept
{
    if (!FSource)
        return;
    ITVLClient *source = FSource;
    // Cleared before Unadvise, so the sink counts as disconnected even when Unadvise throws.
    FSource = nullptr;
    try {
        source->Unadvise();
    } catch (...) {
    }
}

void TComEventSinkBase::Deliver(int EventId, const QVariantList &Args)
{
    // The library gets no answer here: whatever DoInvoke raised ends the delivery.
    try {
        TComEventData call(EventId, Args);
        DoInvoke(call);
    } catch (...) {
    }
}
