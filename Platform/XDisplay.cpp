/*
 * Talks to the X server through XCB on connections of its own, apart from the toolkit's.
 * TXConnection opens $DISPLAY, finds the root window of the chosen screen, and can hand its socket
 * to a QSocketNotifier so that events are read from the Qt event loop. The free functions open a
 * short-lived connection to read the held keys and buttons and to release them through XTEST.
 * TRootHotKey grabs a keysym on the root window under every lock combination and grabs again when
 * the keyboard mapping changes. TKeepAbove watches the root window's children and raises its
 * window whenever another one is mapped or restacked.
 */
#include "XDisplay.h"

#include <QList>
#include <QSocketNotifier>
#include <cstdlib>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

// One connection to the display, for one piece of ours.
class TXConnection
{
public:
    TXConnection()
    {
        const QByteArray name = qgetenv("DISPLAY");
        if (name.isEmpty()) {
            Error = QStringLiteral("no X display");
            return;
        }
        int screen = 0;
        Conn = xcb_connect(name.constData(), &screen);
        // xcb_connect never returns null; a failed connection must still be disconnected, which is
        // done before Conn is cleared.
        if (xcb_connection_has_error(Conn)) {
            Error = QStringLiteral("no connection to the display %1").arg(QString::fromLocal8Bit(name));
            xcb_disconnect(Conn);
            Conn = nullptr;
            return;
        }
        // Steps to the screen number parsed from the display name, for example screen 1 for
        // ":0.1".
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(Conn));
        for (int i = 0; i < screen && it.rem; ++i)
            xcb_screen_next(&it);
        Root = it.data->root;
    }
    ~TXConnection()
    {
        delete Notifier;
        if (Conn)
            xcb_disconnect(Conn);
    }
    TXConnection(const TXConnection &) = delete;
    TXConnection &operator=(const TXConnection &) = delete;

    bool Ok() const { return Conn != nullptr; }

    // Events are read from the event loop by Read.
    template <class F> void Watch(QObject *Owner, F Read)
    {
        // Each user calls Watch once per connection, so only one notifier is kept.
        Notifier = new QSocketNotifier(xcb_get_file_descriptor(Conn), QSocketNotifier::Read);
        QObject::connect(Notifier, &QSocketNotifier::activated, Owner, Read);
    }

    // A round trip: every request before it has been carried out.
    void Sync() { free(xcb_get_input_focus_reply(Conn, xcb_get_input_focus(Conn), nullptr)); }

    xcb_connection_t *Conn = nullptr;
    xcb_window_t Root = 0;
    QString Error;
    QSocketNotifier *Notifier = nullptr;
};

namespace {

bool HasXTest(xcb_connection_t *Conn)
{
    // xcb_get_extension_data asks the server once per connection and caches the answer.
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(Conn, &xcb_test_id);
    return ext && ext->present;
}

void Fail(QString *Error, const QString &Why)
{
    // Error may be null when the caller does not want the reason.
    if (Error)
        *Error = Why;
}

bool ReadInput(TXConnection &X, QList<int> &Keys, int &Buttons)
{
    Keys.clear();
    Buttons = 0;
    xcb_query_keymap_reply_t *keymap = xcb_query_keymap_reply(X.Conn, xcb_query_keymap(X.Conn), nullptr);
    xcb_query_pointer_reply_t *pointer = xcb_query_pointer_reply(X.Conn, xcb_query_pointer(X.Conn, X.Root), nullptr);
    // Returns false if either reply is missing, though whatever part did arrive is still filled
    // in.
    const bool ok = keymap && pointer;
    // The keymap is a 32-byte bit vector in which keycode k is bit k % 8 of byte k / 8; keycode
    // 38, for example, is bit 6 of byte 4. X never uses codes below 8.
    if (keymap)
        for (int code = 8; code < 256; ++code)
            if (keymap->keys[code / 8] & (1 << (code % 8)))
                Keys << code;
    // Button state sits in bits 8 to 12 of the pointer mask, so shifting by 8 puts button 1 at bit
    // 0. A mask of 0x0500 gives 0x05, which is buttons 1 and 3.
    if (pointer)
        Buttons = (pointer->mask >> 8) & 0x1f;
    free(keymap);
    free(pointer);
    return ok;
}

} // namespace

bool QueryDisplayInput(QList<int> &Keys, int &Buttons)
{
    // A new connection for each call, closed by the destructor on return.
    TXConnection x;
    return x.Ok() && ReadInput(x, Keys, Buttons);
}

bool ReleaseSyntheticInput(QString *Error)
{
    TXConnection x;
    if (!x.Ok()) {
        Fail(Error, x.Error);
        return false;
    }
    if (!HasXTest(x.Conn)) {
        Fail(Error, QStringLiteral("the display has no XTEST"));
        return false;
    }
    QList<int> keys;
    int buttons = 0;
    if (!ReadInput(x, keys, buttons)) {
        Fail(Error, QStringLiteral("the display did not say what is held down"));
        return false;
    }
    // Buttons first: a button held keeps the pointer grabbed by the window it went down in.
    for (int b = 1; b <= 5; ++b)
        if (buttons & (1 << (b - 1)))
            xcb_test_fake_input(x.Conn, XCB_BUTTON_RELEASE, uint8_t(b), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    for (int code : keys)
        xcb_test_fake_input(x.Conn, XCB_KEY_RELEASE, uint8_t(code), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    // The round trip makes the server carry out the fake releases before this returns and the
    // connection closes.
    x.Sync();
    return true;
}

// ---- the key grabbed on the root window ----

namespace {

// Core protocol bits: Lock is 1 << 1 and Mod2 is 1 << 4.
constexpr unsigned LockMask = 2, Mod2Mask = 16; // Caps Lock, Num Lock
// The modifiers that do not count: the locks, and Shift (held down by someone else, the
// remote user for one, it would otherwise take the combination away from the person).
constexpr unsigned IgnoredMask = TRootHotKey::ShiftMask | LockMask | Mod2Mask;
// All eight subsets of the ignored modifiers. An X grab matches the modifier state exactly, so the
// grab is repeated once for each subset.
const unsigned LockVariants[] = {0,
                                 TRootHotKey::ShiftMask,
                                 LockMask,
                                 Mod2Mask,
                                 TRootHotKey::ShiftMask | LockMask,
                                 TRootHotKey::ShiftMask | Mod2Mask,
                                 LockMask | Mod2Mask,
                                 TRootHotKey::ShiftMask | LockMask | Mod2Mask};

// Folds Latin capitals to the lowercase keysyms, which share ASCII values, so 'A' and 'a' find the
// same keys.
unsigned LowerKeySym(unsigned Sym)
{
    return Sym >= 'A' && Sym <= 'Z' ? Sym + ('a' - 'A') : Sym;
}

} // namespace

TRootHotKey::TRootHotKey(QObject *Parent) : QObject(Parent) {}

TRootHotKey::~TRootHotKey()
{
    Ungrab();
}

bool TRootHotKey::Grab(unsigned KeySym, unsigned Modifiers)
{
    // Any earlier grab and its connection are dropped first, so a second Grab replaces the first
    // one.
    Ungrab();
    FX = std::make_unique<TXConnection>();
    if (!FX->Ok()) {
        FError = FX->Error;
        FX.reset();
        return false;
    }
    FKeySym = LowerKeySym(KeySym);
    FModifiers = Modifiers;
    if (!GrabKeycodes()) {
        FX.reset();
        return false;
    }
    FGrabbed = true;
    // The notifier is set up only after the grab succeeded, so events are read only for a live
    // grab.
    FX->Watch(this, [this] { ReadEvents(); });
    return true;
}

void TRootHotKey::Ungrab()
{
    // Ungrab requests need the live connection, and Sync has the server handle them before the
    // connection is closed.
    if (FX && FGrabbed) {
        UngrabKeycodes();
        FX->Sync();
    }
    FGrabbed = false;
    FX.reset();
}

bool TRootHotKey::GrabKeycodes()
{
    xcb_connection_t *c = FX->Conn;
    const xcb_setup_t *setup = xcb_get_setup(c);
    // Asks for the mapping of every keycode from the server's minimum to its maximum; the range 8
    // to 255 gives a count of 248.
    const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t *map =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, uint8_t(first), uint8_t(count)), nullptr);
    FKeycodes.clear();
    if (map) {
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(map);
        const int per = map->keysyms_per_keycode;
        // The table has per keysyms for each keycode, and row k starts at k * per. A keycode is
        // added once if any of its levels gives the symbol.
        for (int k = 0; k < count; ++k)
            for (int s = 0; s < per; ++s)
                if (syms[k * per + s] != 0 && LowerKeySym(syms[k * per + s]) == FKeySym) {
                    FKeycodes << unsigned(first + k);
                    break;
                }
        free(map);
    }
    if (FKeycodes.isEmpty()) {
        FError = QStringLiteral("no key of the keyboard gives the symbol 0x%1").arg(FKeySym, 0, 16);
        return false;
    }
    // Checked grabs return each failure, such as BadAccess when another client holds the
    // combination, as an error on its cookie. All the requests are sent before any of them is
    // checked.
    QList<xcb_void_cookie_t> cookies;
    for (unsigned code : FKeycodes)
        for (unsigned lock : LockVariants)
            cookies << xcb_grab_key_checked(c, 1, FX->Root, uint16_t(FModifiers | lock), uint8_t(code),
                                            XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    bool ok = true;
    for (const xcb_void_cookie_t &cookie : cookies)
        if (xcb_generic_error_t *e = xcb_request_check(c, cookie)) {
            ok = false;
            free(e);
        }
    if (!ok) {
        FError = QStringLiteral("another program holds the key combination");
        // On any failure, the grabs that did succeed are released as well.
        UngrabKeycodes();
    }
    return ok;
}

void TRootHotKey::UngrabKeycodes()
{
    // One ungrab for each keycode and lock variant, mirroring GrabKeycodes.
    for (unsigned code : FKeycodes)
        for (unsigned lock : LockVariants)
            xcb_ungrab_key(FX->Conn, uint8_t(code), FX->Root, uint16_t(FModifiers | lock));
    FKeycodes.clear();
}

void TRootHotKey::ReadEvents()
{
    bool activated = false, remap = false;
    while (FX) {
        xcb_generic_event_t *e = xcb_poll_for_event(FX->Conn);
        if (!e)
            break;
        // The top bit marks events that another client sent with SendEvent; masking it treats
        // those the same as real events.
        const uint8_t type = e->response_type & 0x7f;
        if (type == XCB_KEY_PRESS) {
            const auto *k = reinterpret_cast<xcb_key_press_event_t *>(e);
            // The modifiers of the combination, whatever the locks.
            if ((k->state & ~IgnoredMask & 0xff) == FModifiers && FKeycodes.contains(k->detail))
                activated = true;
        } else if (type == XCB_MAPPING_NOTIFY) {
            const auto *m = reinterpret_cast<xcb_mapping_notify_event_t *>(e);
            remap = remap || m->request == XCB_MAPPING_KEYBOARD;
        }
        free(e);
    }
    // A broken connection ends the grab: IsGrabbed turns false and the connection is dropped.
    if (FX && xcb_connection_has_error(FX->Conn)) {
        FGrabbed = false;
        FX.reset();
        return;
    }
    // Another layout: the combination may lie on other keys now.
    if (remap && FX) {
        UngrabKeycodes();
        // If no key of the new layout gives the symbol, the grab is given up and LastError says
        // why.
        if (!GrabKeycodes())
            FGrabbed = false;
    }
    // Activated is emitted once per batch of events, however many presses matched.
    if (activated)
        emit Activated();
}

// ---- the window kept above ----

TKeepAbove::TKeepAbove(QObject *Parent) : QObject(Parent) {}

TKeepAbove::~TKeepAbove() = default;

bool TKeepAbove::Keep(quintptr Window)
{
    FWindow = Window;
    // 0 drops the connection, and the notifier with it, which ends the watch.
    if (!Window) {
        FX.reset();
        return true;
    }
    if (!FX) {
        FX = std::make_unique<TXConnection>();
        if (!FX->Ok()) {
            FX.reset();
            return false;
        }
        // Every map and restack of the root's children is told to us.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        // SubstructureNotify on the root window brings Map and Configure notifications for every
        // top-level window.
        xcb_change_window_attributes(FX->Conn, FX->Root, XCB_CW_EVENT_MASK, &mask);
        FX->Watch(this, [this] { ReadEvents(); });
    }
    // Raise only flushes; Sync then waits until the server has carried out the restack.
    Raise();
    FX->Sync();
    return true;
}

void TKeepAbove::Raise()
{
    // Stacking Above with no sibling given puts the window at the top of its siblings.
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(FX->Conn, xcb_window_t(FWindow), XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(FX->Conn);
}

void TKeepAbove::ReadEvents()
{
    bool covered = false;
    while (FX) {
        xcb_generic_event_t *e = xcb_poll_for_event(FX->Conn);
        if (!e)
            break;
        // The top bit, set on events sent with SendEvent, is masked off.
        const uint8_t type = e->response_type & 0x7f;
        // A window other than ours that comes up or moves in the stack may now lie above it.
        if (type == XCB_MAP_NOTIFY)
            covered = covered || reinterpret_cast<xcb_map_notify_event_t *>(e)->window != FWindow;
        else if (type == XCB_CONFIGURE_NOTIFY) {
            const auto *c = reinterpret_cast<xcb_configure_notify_event_t *>(e);
            // (one at the bottom of the stack lies above nothing)
            covered = covered || (c->window != FWindow && c->above_sibling != XCB_NONE);
        }
        free(e);
    }
    // A broken connection is dropped; a later Keep call opens a new one, since FX is then null.
    if (FX && xcb_connection_has_error(FX->Conn)) {
        FX.reset();
        return;
    }
    // The window is raised once per batch of events, however many windows came up, and each raise
    // is counted in FRaises.
    if (covered && FX && FWindow) {
        ++FRaises;
        Raise();
    }
}
