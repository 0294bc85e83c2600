// The sink of the media library's ten events: event k (1 to 10) reaches the k-th callback with
// its arguments read by their declared kinds.
#pragma once

#include <QString>
#include <functional>

#include "ComEventSink.h"

using TTVLTextEvent = std::function<void(const QString &Text)>;
using TTVLIntTextEvent = std::function<void(int A, const QString &Text)>;
using TTVL3IntTextEvent = std::function<void(int A, int B, int C, const QString &Text)>;
using TTVL4IntTextEvent = std::function<void(int A, int B, int C, int D, const QString &Text)>;

class TITVLEventSourceEvents : public TComEventSinkBase
{
public:
    // In event order; an unassigned callback is skipped.
    TTVLTextEvent OnEvent1;                        // 1: T
    TTVLTextEvent OnEvent2;                        // 2: T
    TTVLIntTextEvent OnEvent3;                     // 3: I, T
    TTVLIntTextEvent OnEvent4;                     // 4: I, T
    TTVLTextEvent OnTvlConnectionStatusChange;     // 5: T
    TTVL4IntTextEvent OnMsgNotification;           // 6: I, I, I, I, T
    TTVL3IntTextEvent OnUserStatusNotification;    // 7: I, I, I, T
    TTVL4IntTextEvent OnRelationNotification;      // 8: I, I, I, I, T
    TTVL4IntTextEvent OnCallNotification;          // 9: I, I, I, I, T
    TTVLIntTextEvent OnLog;                        // 10: I, T

    // Calls the event's callback; other event numbers do nothing. True, unless something raised
    // while the event was handled: that is reported through the log callback with code 98 and
    // "TVLComEvent (%d) EXCEPTION: %s", and raised again as "TVLComEvent EXCEPTION: ..." (or,
    // when the report raised too, "TVLComEvent Exception Notification FAILED: ... **** ...").
    bool DoInvoke(const TComEventData &Call) override;

    static constexpr int ExceptionLogCode = 98;
};
