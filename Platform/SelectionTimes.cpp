/*
 * A native event filter on the X connection keeps the latest time that the server itself stamped
 * on the events it delivered, and rewrites the stamp of a selection request lying more than
 * SelectionTimeAheadMs beyond that time to the protocol's current time before the toolkit reads
 * it. Seen only ever moves the kept time forward, by the server's wrapping clock.
 * GuardSelectionTimes installs one filter per process, and only on the xcb platform. Events that
 * other programs sent are never taken for the clock.
 */
#include "SelectionTimes.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace {

// A is later than B on the server's clock, which wraps.
bool Later(xcb_timestamp_t A, xcb_timestamp_t B)
{
    // The difference on the unsigned 32-bit clock, read as signed, orders two times across the
    // wrap while they lie less than about 24.8 days apart: A=5, B=0xFFFFFFF0 gives 21, so A is
    // later.
    return qint32(A - B) > 0;
}

xcb_atom_t Intern(xcb_connection_t *Connection, const char *Name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(Connection, xcb_intern_atom(Connection, 0, uint16_t(std::strlen(Name)), Name), nullptr);
    // A failed request gives a null reply and so XCB_ATOM_NONE; the reply is malloc'd by xcb and
    // freed here.
    const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
    std::free(reply);
    return atom;
}

class TSelectionTimeGuard : public QAbstractNativeEventFilter
{
public:
    explicit TSelectionTimeGuard(xcb_connection_t *Connection)
    {
        FProtocols = Intern(Connection, "WM_PROTOCOLS");
        FTakeFocus = Intern(Connection, "WM_TAKE_FOCUS");
        const char name[] = "XInputExtension";
        xcb_query_extension_reply_t *xi =
            xcb_query_extension_reply(Connection, xcb_query_extension(Connection, sizeof name - 1, name), nullptr);
        // Without the input extension FXInput stays -1 and no generic event is read for a time.
        if (xi && xi->present)
            FXInput = int(xi->major_opcode);
        std::free(xi);
    }

    bool nativeEventFilter(const QByteArray &Type, void *Message, qintptr *) override
    {
        if (Type != "xcb_generic_event_t")
            return false;
        auto *event = static_cast<xcb_generic_event_t *>(Message);
        // The high bit marks an event sent by a program, whose time that program chose; such times
        // are never taken.
        const bool sent = (event->response_type & 0x80) != 0; // by another program (SendEvent)
        switch (event->response_type & ~0x80) {
        // The times that the server itself stamps, which the toolkit takes for its clock.
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE:
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE:
        case XCB_MOTION_NOTIFY:
            if (!sent)
                Seen(reinterpret_cast<xcb_key_press_event_t *>(event)->time);
            break;
        case XCB_ENTER_NOTIFY:
        case XCB_LEAVE_NOTIFY:
            if (!sent)
                Seen(reinterpret_cast<xcb_enter_notify_event_t *>(event)->time);
            break;
        case XCB_PROPERTY_NOTIFY:
            if (!sent)
                Seen(reinterpret_cast<xcb_property_notify_event_t *>(event)->time);
            break;
        case XCB_SELECTION_CLEAR: // the new owner's time, which the server took as not ahead of it
            if (!sent)
                Seen(reinterpret_cast<xcb_selection_clear_event_t *>(event)->time);
            break;
        case XCB_GE_GENERIC: {
            // The input extension's events carry the server's time after their device.
            auto *ge = reinterpret_cast<xcb_ge_generic_event_t *>(event);
            if (!sent && FXInput >= 0 && ge->extension == FXInput) {
                xcb_timestamp_t time;
                // Copied bytewise from its offset, so no struct of the extension's events is
                // needed.
                std::memcpy(&time, reinterpret_cast<const char *>(event) + 12, sizeof time);
                Seen(time);
            }
            break;
        }
        case XCB_CLIENT_MESSAGE: {
            // The window manager's offer of the focus, whose time the toolkit takes as well.
            auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
            // A take-focus offer counts only when no further ahead of FLatest than the limit; with
            // FLatest at 1000000, a stamp of 1050000 is taken and 1070000 ignored.
            if (message->type == FProtocols && message->format == 32 && message->data.data32[0] == FTakeFocus
                && !Later(message->data.data32[1], FLatest + SelectionTimeAheadMs))
                Seen(message->data.data32[1]);
            break;
        }
        case XCB_SELECTION_REQUEST: {
            auto *request = reinterpret_cast<xcb_selection_request_event_t *>(event);
            // The event is changed in place, and the toolkit reads it next: with FLatest at
            // 1000000, a stamp of 1060001 becomes current time, 1060000 stays. While nothing has
            // been seen, FLatest is current time (0), so any stamp past 60000 is dropped.
            if (request->time != XCB_CURRENT_TIME && Later(request->time, FLatest + SelectionTimeAheadMs))
                request->time = XCB_CURRENT_TIME;
            break;
        }
        default:
            break;
        }
        // Every event goes on to the toolkit; the filter only watches and rewrites.
        return false;
    }

private:
    void Seen(xcb_timestamp_t Time)
    {
        // The first real time is taken as it is; after that only a later one replaces it.
        if (Time != XCB_CURRENT_TIME && (FLatest == XCB_CURRENT_TIME || Later(Time, FLatest)))
            FLatest = Time;
    }

    xcb_timestamp_t FLatest = XCB_CURRENT_TIME;
    xcb_atom_t FProtocols = XCB_ATOM_NONE, FTakeFocus = XCB_ATOM_NONE;
    int FXInput = -1;
};

} // namespace

void GuardSelectionTimes()
{
    // The filter is installed once and never removed or freed; it lasts as long as the process.
    static TSelectionTimeGuard *guard = nullptr;
    if (guard || !qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return;
    guard = new TSelectionTimeGuard(x11->connection());
    qGuiApp->installNativeEventFilter(guard);
}
