/*
 * Turns a COM event call into a call of one of the sink's ten callbacks. DoInvoke runs Dispatch,
 * which picks the callback by dispatch id and reads each argument by position as an integer or a
 * string. An exception from reading or from a callback is reported through OnLog. It is then
 * raised again as Exception, so the caller sees every failure.
 */
#include "TVLComEvents.h"

#include "SysText.h"

namespace {

void Dispatch(TITVLEventSourceEvents &S, const TComEventData &C)
{
    // The positions are zero-based: argument 0 is the first that the library passes.
    auto i = [&C](int Position) { return C.GetArgInteger(Position); };
    auto t = [&C](int Position) { return C.GetArgString(Position); };
    // Example: dispatch id 9 with (7, 42, 1, 101, "x") calls OnCallNotification(7, 42, 1, 101,
    // "x").
    switch (C.DispId()) {
    case 1:
        if (S.OnEvent1)
            S.OnEvent1(t(0));
        break;
    case 2:
        if (S.OnEvent2)
            S.OnEvent2(t(0));
        break;
    case 3:
        if (S.OnEvent3)
            S.OnEvent3(i(0), t(1));
        break;
    case 4:
        if (S.OnEvent4)
            S.OnEvent4(i(0), t(1));
        break;
    case 5:
        if (S.OnTvlConnectionStatusChange)
            S.OnTvlConnectionStatusChange(t(0));
        break;
    case 6:
        if (S.OnMsgNotification)
            S.OnMsgNotification(i(0), i(1), i(2), i(3), t(4));
        break;
    case 7:
        if (S.OnUserStatusNotification)
            S.OnUserStatusNotification(i(0), i(1), i(2), t(3));
        break;
    case 8:
        if (S.OnRelationNotification)
            S.OnRelationNotification(i(0), i(1), i(2), i(3), t(4));
        break;
    case 9:
        if (S.OnCallNotification)
            S.OnCallNotification(i(0), i(1), i(2), i(3), t(4));
        break;
    case 10:
        if (S.OnLog)
            S.OnLog(i(0), t(1));
        break;
    // Unknown ids are ignored, and DoInvoke still returns true for them.
    default:
        break;
    }
}

} // namespace

bool TITVLEventSourceEvents::DoInvoke(const TComEventData &Call)
{
    QString first;
    try {
        Dispatch(*this, Call);
        return true;
    } catch (...) {
        // The message is taken inside the catch block, where the exception is still the current
        // one.
        first = CurrentExceptionMessage();
    }
    // Without a log callback the only report is the exception raised below.
    if (OnLog) {
        QString second;
        bool failed = false;
        try {
            // Example: dispatch id 6 failing with "bad arg" logs code 98 with "TVLComEvent (6)
            // EXCEPTION: bad arg". When event 10 itself failed, this call may fail again.
            OnLog(ExceptionLogCode, QStringLiteral("TVLComEvent (%1) EXCEPTION: %2").arg(Call.DispId()).arg(first));
        } catch (...) {
            failed = true;
            second = CurrentExceptionMessage();
        }
        // Both messages travel together, so neither failure is lost.
        if (failed)
            throw Exception(QStringLiteral("TVLComEvent Exception Notification FAILED: ") + first
                            + QStringLiteral(" **** ") + second);
    }
    // Reached after a report that succeeded, or when no log callback is set.
    throw Exception(QStringLiteral("TVLComEvent EXCEPTION: ") + first);
}
