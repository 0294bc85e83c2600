// The remote-desktop movie against a VNC server of the test's own (libvncserver), reached
// through the movie host's request path as the viewer window sends its requests: the block
// that names the call, the picture, new sizes, keyboard and mouse with and without
// interaction, the right and middle buttons, a server that goes, a stop while connected or
// still waiting, hostile sizes, a broken pipe and unusable call records.
#include "TestSupport.h"

#include "MovieHost.h"
#include "VncViewerMovie.h"
#include "WFlexForm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <qpa/qwindowsysteminterface.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rfb/keysym.h>
#include <rfb/rfb.h>

namespace {

void Silent(const char *, ...)
{
}

const QString CallUid = QStringLiteral("0A1B2C3D-4E5F-6789-ABCD-EF0123456789");

QByteArray ExpectedBlock(int CallId = 42)
{
    QByteArray block = "ID:" + QByteArray::number(CallId) + "-" + CallUid.toLatin1();
    block.resize(TVncClientMovie::IdBlockSize, '\0');
    return block;
}

QString SharingXml(int Port, int CallId = 42)
{
    return QStringLiteral("<TVLCALL call_id=\"%1\" call_uid=\"%2\" call_type=\"1\" peer_user_id=\"7\" "
                          "server_address=\"127.0.0.1\" server_port=\"%3\">"
                          "<SHAREDDESKTOPCUSTOMDATA DesktopWidth=\"64\" DesktopHeight=\"48\"/></TVLCALL>")
        .arg(CallId)
        .arg(CallUid)
        .arg(Port);
}

// A listening socket on an ephemeral loopback port.
int Listen(quint16 &Port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return -1;
    Port = ntohs(a.sin_port);
    return fd;
}

bool ReadExactly(int Fd, char *Buffer, size_t Size)
{
    size_t got = 0;
    while (got < Size) {
        const ssize_t n = ::recv(Fd, Buffer + got, Size - got, 0);
        if (n <= 0)
            return false;
        got += size_t(n);
    }
    return true;
}

// Waits while the event loop runs.
void Pause(int Ms)
{
    WaitUntil([] { return false; }, Ms);
}

// A click of that button at Pos of the widget, through the application as the window system
// delivers it (the movie host takes the right and middle buttons on their way).
void Click(QWidget *Target, Qt::MouseButton Button, QPoint Pos)
{
    const QPointF pos(Pos);
    QMouseEvent press(QEvent::MouseButtonPress, pos, Target->mapToGlobal(pos), Button, Button, Qt::NoModifier);
    QApplication::sendEvent(Target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, pos, Target->mapToGlobal(pos), Button, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(Target, &release);
}

// A key pressed and released on the focused widget, with the modifier keys pressed around it
// as a keyboard does; Text is what the key types.
void KeyClick(Qt::Key Key, Qt::KeyboardModifiers Modifiers = Qt::NoModifier, const QString &Text = QString())
{
    QWidget *target = QApplication::focusWidget();
    ASSERT_TRUE(target);
    const std::pair<Qt::KeyboardModifier, Qt::Key> modifierKeys[] = {
        {Qt::ShiftModifier, Qt::Key_Shift}, {Qt::ControlModifier, Qt::Key_Control}, {Qt::AltModifier, Qt::Key_Alt}};
    Qt::KeyboardModifiers held;
    for (const auto &[modifier, key] : modifierKeys)
        if (Modifiers & modifier) {
            held |= modifier;
            QKeyEvent e(QEvent::KeyPress, key, held);
            QApplication::sendEvent(target, &e);
        }
    QKeyEvent press(QEvent::KeyPress, Key, Modifiers, Text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, Key, Modifiers, Text);
    QApplication::sendEvent(target, &release);
    for (auto it = std::rbegin(modifierKeys); it != std::rend(modifierKeys); ++it)
        if (Modifiers & it->first) {
            held &= ~it->first;
            QKeyEvent e(QEvent::KeyRelease, it->second, held);
            QApplication::sendEvent(target, &e);
        }
}

// A VNC server on libvncserver with a picture of one colour. Its own acceptor reads the
// 250-byte block of each connection first and hands the socket to the server when the block
// names the expected call (and HandOver holds); otherwise it keeps the socket silent. Every
// call into the library runs on the server's thread.
class TVncTestServer
{
public:
    struct TPointer
    {
        int Mask, X, Y;
    };
    struct TKey
    {
        bool Down;
        quint32 Sym;
    };

    TVncTestServer(int W, int H, QRgb Colour, bool HandOver = true) : FHandOver(HandOver)
    {
        FListen = Listen(FPort);
        std::promise<void> ready;
        FThread = std::thread([this, W, H, Colour, &ready] {
            Setup(W, H, Colour);
            ready.set_value();
            Loop();
        });
        ready.get_future().wait();
    }

    ~TVncTestServer()
    {
        FStop = true;
        FThread.join();
        for (int fd : FHeld)
            ::close(fd);
        ::close(FListen);
    }

    quint16 Port() const { return FPort; }
    QList<QByteArray> Blocks() const
    {
        std::lock_guard lock(FLock);
        return FBlocks;
    }
    int Clients() const { return FClients; }
    std::vector<TPointer> Pointers() const
    {
        std::lock_guard lock(FLock);
        return FPointers;
    }
    std::vector<TKey> Keys() const
    {
        std::lock_guard lock(FLock);
        return FKeys;
    }

    // A new picture of that size and colour, as a desktop that changes its resolution.
    void Resize(int W, int H, QRgb Colour)
    {
        Run([this, W, H, Colour] {
            char *old = FScreen->frameBuffer;
            char *fb = static_cast<char *>(std::calloc(size_t(W) * H, 4));
            rfbNewFramebuffer(FScreen, fb, W, H, 8, 3, 4);
            std::free(old);
            Paint(Colour);
        });
    }
    void CloseClients()
    {
        Run([this] {
            rfbClientIteratorPtr i = rfbGetClientIterator(FScreen);
            while (rfbClientPtr cl = rfbClientIteratorNext(i))
                rfbCloseClient(cl);
            rfbReleaseClientIterator(i);
        });
    }

private:
    void Run(std::function<void()> Task)
    {
        std::lock_guard lock(FLock);
        FTasks.push_back(std::move(Task));
    }

    void Setup(int W, int H, QRgb Colour)
    {
        rfbLog = Silent;
        rfbErr = Silent;
        int argc = 1;
        char name[] = "test";
        char *argv[] = {name, nullptr};
        FScreen = rfbGetScreen(&argc, argv, W, H, 8, 3, 4);
        FScreen->frameBuffer = static_cast<char *>(std::calloc(size_t(W) * H, 4));
        FScreen->port = 0; // no listening of its own: the acceptor hands the sockets over
        FScreen->ipv6port = 0;
        FScreen->httpPort = 0;
        FScreen->alwaysShared = TRUE;
        FScreen->screenData = this;
        FScreen->ptrAddEvent = [](int Mask, int X, int Y, rfbClientPtr Cl) {
            auto *s = static_cast<TVncTestServer *>(Cl->screen->screenData);
            std::lock_guard lock(s->FLock);
            s->FPointers.push_back({Mask, X, Y});
        };
        FScreen->kbdAddEvent = [](rfbBool Down, rfbKeySym Sym, rfbClientPtr Cl) {
            auto *s = static_cast<TVncTestServer *>(Cl->screen->screenData);
            std::lock_guard lock(s->FLock);
            s->FKeys.push_back({Down != 0, Sym});
        };
        FScreen->newClientHook = [](rfbClientPtr Cl) {
            ++static_cast<TVncTestServer *>(Cl->screen->screenData)->FClients;
            Cl->clientGoneHook = [](rfbClientPtr Gone) {
                --static_cast<TVncTestServer *>(Gone->screen->screenData)->FClients;
            };
            return RFB_CLIENT_ACCEPT;
        };
        rfbInitServer(FScreen);
        Paint(Colour);
    }

    void Paint(QRgb Colour)
    {
        const rfbPixelFormat &f = FScreen->serverFormat;
        const uint32_t pixel = (uint32_t(qRed(Colour)) << f.redShift) | (uint32_t(qGreen(Colour)) << f.greenShift) |
                               (uint32_t(qBlue(Colour)) << f.blueShift);
        auto *p = reinterpret_cast<uint32_t *>(FScreen->frameBuffer);
        for (int i = 0; i < FScreen->width * FScreen->height; ++i)
            p[i] = pixel;
        rfbMarkRectAsModified(FScreen, 0, 0, FScreen->width, FScreen->height);
    }

    void Loop()
    {
        while (!FStop) {
            std::vector<std::function<void()>> tasks;
            {
                std::lock_guard lock(FLock);
                tasks.swap(FTasks);
            }
            for (auto &t : tasks)
                t();
            pollfd p{FListen, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1)
                Accept();
            rfbProcessEvents(FScreen, 5000);
        }
        rfbShutdownServer(FScreen, TRUE);
        std::free(FScreen->frameBuffer);
        rfbScreenCleanup(FScreen);
    }

    void Accept()
    {
        const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        timeval t{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        QByteArray block(TVncClientMovie::IdBlockSize, '\0');
        const bool read = ReadExactly(fd, block.data(), size_t(block.size()));
        {
            std::lock_guard lock(FLock);
            FBlocks << (read ? block : QByteArray());
        }
        if (read && block == ExpectedBlock() && FHandOver) {
            t = {0, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
            rfbNewClient(FScreen, fd);
        } else {
            FHeld.push_back(fd);
        }
    }

    const bool FHandOver;
    int FListen = -1;
    quint16 FPort = 0;
    rfbScreenInfoPtr FScreen = nullptr;
    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::atomic<int> FClients{0};
    std::vector<int> FHeld;
    mutable std::mutex FLock;
    std::vector<std::function<void()>> FTasks;
    QList<QByteArray> FBlocks;
    std::vector<TPointer> FPointers;
    std::vector<TKey> FKeys;
};

// The movie in its host, with the host's notifications recorded and the host's button
// events answered by button requests, as the viewer window wires them.
struct VncClientMovie : ::testing::Test
{
    std::unique_ptr<TShockwaveFlash> Flash;
    QStringList Commands; // "command|args"

    void SetUp() override
    {
        VncClientMovieStartup();
        Flash = std::make_unique<TShockwaveFlash>();
        Flash->resize(320, 240);
        QObject::connect(Flash.get(), &TShockwaveFlash::OnFSCommand,
                         [this](const QString &Command, const QString &Args) { Commands << Command + "|" + Args; });
        const auto wire = [this](auto Signal, const char *Name) {
            QObject::connect(Flash.get(), Signal, [this, Name](TShockwaveFlash *Sender) {
                Sender->CallFunction(TWinFlexForm::InvokeRequest(QString::fromLatin1(Name), QString()));
            });
        };
        wire(&TShockwaveFlash::OnRButtonDown, "OnRButtonDown");
        wire(&TShockwaveFlash::OnRButtonUp, "OnRButtonUp");
        wire(&TShockwaveFlash::OnMButtonDown, "OnMButtonDown");
        wire(&TShockwaveFlash::OnMButtonUp, "OnMButtonUp");
        Flash->setMovie(QStringLiteral("/opt/tavelo/") + QString::fromUtf16(VncClientMovieName));
        Flash->show();
        ASSERT_TRUE(Movie());
        ASSERT_TRUE(WaitFor("INITOK|"));
    }
    void TearDown() override
    {
        Flash.reset();
        EXPECT_EQ(TVncClientMovie::LiveClients(), 0);
    }

    TVncClientMovie *Movie() const { return qobject_cast<TVncClientMovie *>(Flash->MovieObject()); }
    void Request(const QString &Name, const QString &Arg = QString())
    {
        Flash->CallFunction(TWinFlexForm::InvokeRequest(Name, Arg));
    }
    bool WaitFor(const QString &Command, int Ms = 30000)
    {
        return WaitUntil([&] { return Commands.contains(Command); }, Ms);
    }
    bool Connect(const TVncTestServer &Server)
    {
        Request(QStringLiteral("cmdStartConnection"), SharingXml(Server.Port()));
        return WaitFor("OnConnected|");
    }
    // Connected to Server, with the keyboard's focus; null when either fails.
    TVncClientMovie *ConnectedWithFocus(const TVncTestServer &Server)
    {
        if (!Connect(Server))
            return nullptr;
        TVncClientMovie *movie = Movie();
        Flash->activateWindow();
        movie->setFocus();
        return WaitUntil([&] { return QApplication::focusWidget() == movie; }) ? movie : nullptr;
    }
    // The colour of the movie's picture where all of it shows that colour; 0x1000000 when
    // the centre and the corners differ (but the top left one, where the server draws its
    // pointer).
    QRgb ShownColour()
    {
        const QImage shot = Movie()->grab().toImage();
        const int w = shot.width(), h = shot.height();
        const QRgb centre = shot.pixel(w / 2, h / 2) & 0xffffff;
        for (const QPoint p : {QPoint(w - 2, 1), QPoint(1, h - 2), QPoint(w - 2, h - 2)})
            if ((shot.pixel(p) & 0xffffff) != centre)
                return 0x1000000;
        return centre;
    }
};

TEST_F(VncClientMovie, ConnectsWithItsBlockShowsThePictureAndFollowsNewSizes)
{
    TVncTestServer server(64, 48, qRgb(0x20, 0xc0, 0x60));
    ASSERT_TRUE(Connect(server));
    ASSERT_TRUE(WaitFor("OnRemoteDesktopResized|64|48"));
    EXPECT_EQ(Commands, QStringList({"INITOK|", "OnConnected|", "OnRemoteDesktopResized|64|48"}));
    EXPECT_EQ(server.Blocks(), QList<QByteArray>{ExpectedBlock()});
    // 64 x 48 scaled to the movie's 320 x 240.
    EXPECT_TRUE(WaitUntil([&] { return ShownColour() == 0x20c060u; })) << std::hex << ShownColour();

    server.Resize(100, 80, qRgb(0xd0, 0x30, 0x10));
    ASSERT_TRUE(WaitFor("OnRemoteDesktopResized|100|80"));
    EXPECT_EQ(Movie()->RemoteSize(), QSize(100, 80));
    EXPECT_TRUE(WaitUntil([&] { return ShownColour() == 0xd03010u; })) << std::hex << ShownColour();
    // The viewer window sizes the host: the picture follows.
    Flash->resize(150, 90);
    EXPECT_EQ(Movie()->size(), QSize(150, 90));
    EXPECT_EQ(ShownColour(), 0xd03010u);
    EXPECT_TRUE(Movie()->IsConnected());
}

TEST_F(VncClientMovie, KeyboardAndMouseReachTheServerOnlyWhileInteractionIsEnabled)
{
    TVncTestServer server(64, 48, qRgb(0, 0, 0));
    TVncClientMovie *movie = ConnectedWithFocus(server);
    ASSERT_TRUE(movie);
    // 320 x 240 shows 64 x 48: one remote pixel is 5 x 5 of the movie.
    Click(movie, Qt::LeftButton, QPoint(20, 20));
    KeyClick(Qt::Key_X, Qt::NoModifier, "x");
    Click(movie, Qt::RightButton, QPoint(20, 20));

    Request(QStringLiteral("cmdEnableDesktopInteraction"));
    ASSERT_TRUE(WaitFor("OnInteractionEnabled|"));
    EXPECT_TRUE(movie->InteractionEnabled());
    Click(movie, Qt::LeftButton, QPoint(162, 117));
    Click(movie, Qt::RightButton, QPoint(162, 117));
    Click(movie, Qt::MiddleButton, QPoint(162, 117));
    ASSERT_TRUE(WaitUntil([&] { return server.Pointers().size() >= 6; }));
    // Nothing of what came before the grant: the first event is the left press at 32,23.
    const std::vector<std::array<int, 3>> pointers = [&] {
        std::vector<std::array<int, 3>> p;
        for (const auto &e : server.Pointers())
            p.push_back({e.Mask, e.X, e.Y});
        return p;
    }();
    EXPECT_EQ(pointers, (std::vector<std::array<int, 3>>{
                            {1, 32, 23}, {0, 32, 23}, {4, 32, 23}, {0, 32, 23}, {2, 32, 23}, {0, 32, 23}}));

    // Keys as the remote desktop knows them.
    const struct
    {
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        const char *Text;
        std::vector<quint32> Downs; // the symbols that go down, in order (and up in reverse)
    } keys[] = {
        {Qt::Key_A, Qt::NoModifier, "a", {XK_a}},
        {Qt::Key_A, Qt::ShiftModifier, "A", {XK_Shift_L, XK_A}},
        {Qt::Key_C, Qt::ControlModifier, "\x03", {XK_Control_L, XK_c}},
        {Qt::Key_Egrave, Qt::NoModifier, "\u00e8", {XK_egrave}},
        {Qt::Key_unknown, Qt::NoModifier, "\u20ac", {0x010020ac}},
        {Qt::Key_Return, Qt::NoModifier, "\r", {XK_Return}},
        {Qt::Key_Tab, Qt::NoModifier, "\t", {XK_Tab}},
        {Qt::Key_F5, Qt::NoModifier, "", {XK_F5}},
        {Qt::Key_Left, Qt::NoModifier, "", {XK_Left}},
    };
    for (const auto &k : keys) {
        const size_t before = server.Keys().size();
        KeyClick(k.Key, k.Modifiers, QString::fromUtf8(k.Text));
        const size_t expected = before + 2 * k.Downs.size();
        ASSERT_TRUE(WaitUntil([&] { return server.Keys().size() >= expected; })) << k.Key;
        const std::vector<TVncTestServer::TKey> got = server.Keys();
        for (size_t i = 0; i < k.Downs.size(); ++i) {
            EXPECT_TRUE(got[before + i].Down) << k.Key;
            EXPECT_EQ(got[before + i].Sym, k.Downs[i]) << k.Key;
            EXPECT_FALSE(got[expected - 1 - i].Down) << k.Key;
            EXPECT_EQ(got[expected - 1 - i].Sym, k.Downs[i]) << k.Key;
        }
    }
    EXPECT_TRUE(movie->hasFocus()); // Tab stayed with the remote desktop

    Request(QStringLiteral("cmdDisableDesktopInteraction"));
    ASSERT_TRUE(WaitFor("OnInteractionDisabled|"));
    const size_t pointersBefore = server.Pointers().size();
    const size_t keysBefore = server.Keys().size();
    Click(movie, Qt::LeftButton, QPoint(50, 50));
    Click(movie, Qt::RightButton, QPoint(50, 50));
    KeyClick(Qt::Key_Y, Qt::NoModifier, "y");
    // A round trip through the server (a new size) passes anything sent before it.
    server.Resize(32, 24, qRgb(0, 0, 0));
    ASSERT_TRUE(WaitFor("OnRemoteDesktopResized|32|24"));
    Pause(100);
    EXPECT_EQ(server.Pointers().size(), pointersBefore);
    EXPECT_EQ(server.Keys().size(), keysBefore);
}

// A key goes up on the remote desktop with the symbol it went down with, however the
// modifiers changed before its release; and no key stays down there when the control is
// withdrawn, the focus goes or the viewing ends.
TEST_F(VncClientMovie, KeysGoUpAsTheyWentDownAndNoneStaysDown)
{
    TVncTestServer server(64, 48, qRgb(0, 0, 0));
    TVncClientMovie *movie = ConnectedWithFocus(server);
    ASSERT_TRUE(movie);
    Request(QStringLiteral("cmdEnableDesktopInteraction"));
    ASSERT_TRUE(WaitFor("OnInteractionEnabled|"));

    // What the window system gives: the X key code, and the key and text that the modifiers
    // held at that moment make of it.
    // Each goes where the window system puts a key: to the window, which hands it to the
    // widget with the focus.
    const auto send = [&](QEvent::Type Type, int Key, Qt::KeyboardModifiers Modifiers, quint32 Scan,
                          const QString &Text = QString()) {
        QWindowSystemInterface::handleExtendedKeyEvent(movie->window()->windowHandle(), Type, Key, Modifiers, Scan, 0,
                                                       0, Text);
        QWindowSystemInterface::flushWindowSystemEvents();
    };
    using TSeen = std::vector<std::pair<bool, quint32>>;
    const auto seenSince = [&](size_t From) {
        TSeen seen;
        const auto keys = server.Keys();
        for (size_t i = From; i < keys.size(); ++i)
            seen.push_back({keys[i].Down, keys[i].Sym});
        return seen;
    };
    const auto waitFor = [&](size_t From, const TSeen &Expected) {
        EXPECT_TRUE(WaitUntil([&] { return seenSince(From).size() >= Expected.size(); }));
        EXPECT_EQ(seenSince(From), Expected);
    };

    // Shift let go before "?": the release comes as "/". AltGr let go before "@" (Italian
    // keyboard): the release comes as "è".
    size_t at = server.Keys().size();
    send(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, 50);
    send(QEvent::KeyPress, Qt::Key_Question, Qt::ShiftModifier, 61, "?");
    send(QEvent::KeyRelease, Qt::Key_Shift, Qt::ShiftModifier, 50);
    send(QEvent::KeyRelease, Qt::Key_Slash, Qt::NoModifier, 61, "/");
    send(QEvent::KeyPress, Qt::Key_AltGr, Qt::NoModifier, 108);
    send(QEvent::KeyPress, Qt::Key_At, Qt::GroupSwitchModifier, 47, "@");
    send(QEvent::KeyRelease, Qt::Key_AltGr, Qt::GroupSwitchModifier, 108);
    send(QEvent::KeyRelease, Qt::Key_Egrave, Qt::NoModifier, 47, "\u00e8");
    waitFor(at, {{true, XK_Shift_L}, {true, XK_question}, {false, XK_Shift_L}, {false, XK_question},
                 {true, XK_ISO_Level3_Shift}, {true, XK_at}, {false, XK_ISO_Level3_Shift}, {false, XK_at}});

    // Held while the control is withdrawn, while the focus goes, while the viewing ends.
    const struct
    {
        const char *Name;
        std::function<void()> End;
    } ends[] = {
        {"control withdrawn",
         [&] {
             Request(QStringLiteral("cmdDisableDesktopInteraction"));
             ASSERT_TRUE(WaitFor("OnInteractionDisabled|"));
         }},
        {"focus gone", [&] { movie->clearFocus(); }},
        {"viewing ended", [&] { Request(QStringLiteral("cmdStopConnection"), SharingXml(server.Port())); }},
    };
    for (const auto &e : ends) {
        SCOPED_TRACE(e.Name);
        if (!movie->InteractionEnabled()) {
            Commands.clear();
            Request(QStringLiteral("cmdEnableDesktopInteraction"));
            ASSERT_TRUE(WaitFor("OnInteractionEnabled|"));
        }
        movie->setFocus();
        ASSERT_TRUE(WaitUntil([&] { return QApplication::focusWidget() == movie; }));
        at = server.Keys().size();
        send(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, 50);
        send(QEvent::KeyPress, Qt::Key_Greater, Qt::ShiftModifier, 94, ">");
        ASSERT_TRUE(WaitUntil([&] { return seenSince(at).size() >= 2; }));
        e.End();
        // Both go up; the order among them is the release's own.
        EXPECT_TRUE(WaitUntil([&] { return seenSince(at).size() >= 4; }));
        const TSeen all = seenSince(at);
        TSeen ups(all.begin() + 2, all.end());
        std::sort(ups.begin(), ups.end());
        EXPECT_EQ(ups, (TSeen{{false, XK_greater}, {false, XK_Shift_L}}));
    }
}

TEST_F(VncClientMovie, AServerThatClosesGivesOnDisconnected)
{
    TVncTestServer server(64, 48, qRgb(0, 0, 0));
    ASSERT_TRUE(Connect(server));
    Request(QStringLiteral("cmdEnableDesktopInteraction"));
    server.CloseClients();
    ASSERT_TRUE(WaitFor("OnDisconnected|"));
    EXPECT_FALSE(Movie()->IsRunning());
    EXPECT_FALSE(Movie()->IsConnected());
    EXPECT_EQ(TVncClientMovie::LiveClients(), 0);
    // The mouse after the end goes nowhere.
    Click(Movie(), Qt::LeftButton, QPoint(20, 20));
    EXPECT_EQ(Commands.count("OnDisconnected|"), 1);
}

TEST_F(VncClientMovie, StopConnectionJoinsAndFreesWhetherConnectedOrStillWaiting)
{
    for (const bool handOver : {true, false}) {
        SCOPED_TRACE(handOver ? "connected" : "waiting for the server");
        Commands.clear();
        TVncTestServer server(64, 48, qRgb(0, 0, 0), handOver);
        Request(QStringLiteral("cmdStartConnection"), SharingXml(server.Port()));
        if (handOver) {
            ASSERT_TRUE(WaitFor("OnConnected|"));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return !server.Blocks().isEmpty() && TVncClientMovie::LiveClients() == 1; }));
        }
        EXPECT_TRUE(Movie()->IsRunning());

        QElapsedTimer clock;
        clock.start();
        Request(QStringLiteral("cmdStopConnection"), SharingXml(server.Port()));
        EXPECT_LT(clock.elapsed(), 2000);
        EXPECT_FALSE(Movie()->IsRunning());
        EXPECT_EQ(TVncClientMovie::LiveClients(), 0);
        if (handOver) {
            EXPECT_TRUE(WaitUntil([&] { return server.Clients() == 0; }));
        }
        // Stopping is not a disconnection that the window must answer.
        Pause(100);
        EXPECT_FALSE(Commands.contains("OnDisconnected|"));
    }
}

TEST_F(VncClientMovie, HostileSizesAreRefused)
{
    const struct
    {
        const char *Name;
        QSize First, Then;
    } cases[] = {
        {"at the start", QSize(9000, 16), QSize()},
        {"as a new size", QSize(64, 48), QSize(16, 8193)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Commands.clear();
        TVncTestServer server(c.First.width(), c.First.height(), qRgb(0, 0, 0));
        Request(QStringLiteral("cmdStartConnection"), SharingXml(server.Port()));
        if (c.Then.isValid()) {
            ASSERT_TRUE(WaitFor("OnConnected|"));
            server.Resize(c.Then.width(), c.Then.height(), qRgb(0, 0, 0));
        }
        ASSERT_TRUE(WaitFor("OnDisconnected|", 10000));
        EXPECT_EQ(Commands.filter("OnConnected").size(), c.Then.isValid() ? 1 : 0);
        EXPECT_TRUE(Commands.filter(QStringLiteral("%1|%2").arg(c.First.width()).arg(c.First.height())).size() ==
                    (c.Then.isValid() ? 1 : 0));
        EXPECT_TRUE(Commands.filter("8193").isEmpty());
        EXPECT_FALSE(Movie()->IsRunning());
    }
}

// A server that closes the connection at once after its greeting: the viewer's next writes go
// to a closed connection, which raises SIGPIPE unless the movie keeps it from ending the
// program.
TEST_F(VncClientMovie, ABrokenPipeDoesNotEndTheProgram)
{
    struct sigaction defaults{}, previous{};
    defaults.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &defaults, &previous);

    quint16 port = 0;
    const int listener = Listen(port);
    ASSERT_GE(listener, 0);
    std::thread server([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        char block[TVncClientMovie::IdBlockSize], version[12], choice;
        if (fd < 0)
            return;
        if (ReadExactly(fd, block, sizeof block) && ::send(fd, "RFB 003.008\n", 12, MSG_NOSIGNAL) == 12 &&
            ReadExactly(fd, version, sizeof version) && ::send(fd, "\x01\x01", 2, MSG_NOSIGNAL) == 2 &&
            ReadExactly(fd, &choice, 1)) {
            // The security result and the server's greeting for a 16 x 16 desktop, then gone.
            const unsigned char greeting[] = {0, 0, 0, 0,                        // security result: OK
                                              0, 16, 0, 16,                      // size
                                              32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, // format
                                              0, 0, 0, 1, 'x'};                  // name
            ::send(fd, greeting, sizeof greeting, MSG_NOSIGNAL);
        }
        ::close(fd);
    });
    Request(QStringLiteral("cmdStartConnection"), SharingXml(port));
    const bool disconnected = WaitFor("OnDisconnected|");
    server.join();
    ::close(listener);
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_TRUE(disconnected);
    EXPECT_FALSE(Movie()->IsRunning());
}

TEST_F(VncClientMovie, AnUnusableCallRecordConnectsNowhere)
{
    const QString good = SharingXml(5900);
    const QString records[] = {
        QString(),
        QStringLiteral("<TVLCALL call_id=\"42\" call_uid=\"AB\" server_port=\"5900\"/>"), // no address
        QString(good).replace("server_port=\"5900\"", "server_port=\"0\""),
        QString(good).replace("server_port=\"5900\"", "server_port=\"65536\""),
        QString(good).replace("server_port=\"5900\"", "server_port=\"59x\""),
        QString(good).replace("call_id=\"42\"", "call_id=\"4 2\""),
        QString(good).replace("call_id=\"42\"", "call_id=\"\""),
        QString(good).replace(CallUid, "AB+12"),
        QString(good).replace(CallUid, QString(300, 'A')),
        QString(good).replace("127.0.0.1", "bad host"),
    };
    for (const QString &record : records) {
        SCOPED_TRACE(record.toStdString());
        Commands.clear();
        Request(QStringLiteral("cmdStartConnection"), record);
        EXPECT_TRUE(WaitFor("OnDisconnected|"));
        EXPECT_FALSE(Movie()->IsRunning());
    }
}

} // namespace
