#include "VncViewerMovie.h"

#include <QKeyEvent>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainter>
#include <QRect>
#include <QWheelEvent>
#include <QtEndian>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rfb/rfbclient.h>

#include "QNUtils.h"

static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the picture copies the library's pixels as R, G, B, X bytes");

namespace {

Q_LOGGING_CATEGORY(lcVnc, "tavelo.vnc", QtWarningMsg)

// How long the connection to the server may take to open.
constexpr int ConnectTimeoutMs = 15000;
// Input events waiting for the worker at most; more are dropped (the server does not read).
constexpr size_t MaxQueuedInput = 512;

std::atomic<int> g_liveClients{0};

// The key under which a library client holds its session.
char ClientTag;

QByteArray FormatLine(const char *Format, va_list Args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, Format, Args);
    return QByteArray(text).trimmed();
}

// The library's messages go to our log, silent unless the category is switched on.
void VncLog(const char *Format, ...)
{
    va_list args;
    va_start(args, Format);
    const QByteArray line = FormatLine(Format, args);
    va_end(args);
    qCDebug(lcVnc, "%s", line.constData());
}

void VncErr(const char *Format, ...)
{
    va_list args;
    va_start(args, Format);
    const QByteArray line = FormatLine(Format, args);
    va_end(args);
    qCInfo(lcVnc, "%s", line.constData());
}

void RouteLibraryLog()
{
    rfbClientLog = VncLog;
    rfbClientErr = VncErr;
}

bool AllOf(const QString &Text, bool (*Accept)(QChar))
{
    if (Text.isEmpty())
        return false;
    for (const QChar c : Text)
        if (!Accept(c))
            return false;
    return true;
}

bool IsDigit(QChar C)
{
    return C >= u'0' && C <= u'9';
}

bool IsUidChar(QChar C)
{
    return IsDigit(C) || (C >= u'a' && C <= u'f') || (C >= u'A' && C <= u'F') || C == u'-';
}

bool IsHostChar(QChar C)
{
    return C.unicode() > 0x20 && C.unicode() < 0x7f;
}

// The physical key of an event: its scan code where the window system gives one, which a
// release shares with its press whatever the modifiers did meanwhile (Shift let go before
// "?" releases "/"), else the toolkit's key.
quint64 KeyIdOf(const QKeyEvent &Event)
{
    if (const quint32 scan = Event.nativeScanCode(); scan != 0)
        return (quint64(1) << 32) | scan;
    return quint64(quint32(Event.key()));
}

// The key symbol of a key event; 0 when the key has none.
quint32 KeySymOf(const QKeyEvent &Event)
{
    static const QHash<int, quint32> special = {
        {Qt::Key_Backspace, XK_BackSpace}, {Qt::Key_Tab, XK_Tab}, {Qt::Key_Backtab, XK_Tab},
        {Qt::Key_Return, XK_Return}, {Qt::Key_Enter, XK_KP_Enter}, {Qt::Key_Escape, XK_Escape},
        {Qt::Key_Insert, XK_Insert}, {Qt::Key_Delete, XK_Delete}, {Qt::Key_Pause, XK_Pause},
        {Qt::Key_Print, XK_Print}, {Qt::Key_SysReq, XK_Sys_Req}, {Qt::Key_Home, XK_Home},
        {Qt::Key_End, XK_End}, {Qt::Key_Left, XK_Left}, {Qt::Key_Up, XK_Up}, {Qt::Key_Right, XK_Right},
        {Qt::Key_Down, XK_Down}, {Qt::Key_PageUp, XK_Page_Up}, {Qt::Key_PageDown, XK_Page_Down},
        {Qt::Key_Shift, XK_Shift_L}, {Qt::Key_Control, XK_Control_L}, {Qt::Key_Meta, XK_Super_L},
        {Qt::Key_Alt, XK_Alt_L}, {Qt::Key_AltGr, XK_ISO_Level3_Shift}, {Qt::Key_CapsLock, XK_Caps_Lock},
        {Qt::Key_NumLock, XK_Num_Lock}, {Qt::Key_ScrollLock, XK_Scroll_Lock}, {Qt::Key_Menu, XK_Menu},
        {Qt::Key_Super_L, XK_Super_L}, {Qt::Key_Super_R, XK_Super_R}, {Qt::Key_Clear, XK_Clear},
    };
    const int key = Event.key();
    if (const auto it = special.constFind(key); it != special.constEnd())
        return *it;
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return XK_F1 + quint32(key - Qt::Key_F1);

    // A character: the text the key gives, as Latin-1 symbol or as Unicode symbol.
    const QString text = Event.text();
    if (text.size() == 1 || (text.size() == 2 && text.at(0).isHighSurrogate())) {
        const char32_t code = text.size() == 1 ? text.at(0).unicode() : QChar::surrogateToUcs4(text.at(0), text.at(1));
        if ((code >= 0x20 && code < 0x7f) || (code >= 0xa0 && code <= 0xff))
            return quint32(code);
        if (code > 0xff)
            return 0x01000000u | quint32(code);
    }
    // With Ctrl the text is a control character: the key itself, in the case that Shift gives.
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return quint32((Event.modifiers() & Qt::ShiftModifier) ? key : key - Qt::Key_A + 'a');
    if ((key >= 0x20 && key < 0x7f) || (key >= 0xa0 && key <= 0xff))
        return quint32(key);
    return 0;
}

} // namespace

// ---- the connection and its worker thread ----

class TVncSession
{
public:
    TVncSession(TVncClientMovie *Movie, quint64 Id, QString Host, int Port, QByteArray Block)
        : FMovie(Movie), FId(Id), FHost(std::move(Host)), FPort(Port), FBlock(std::move(Block))
    {
        FWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }

    ~TVncSession()
    {
        Stop();
        if (FWake >= 0)
            ::close(FWake);
    }

    bool Start()
    {
        if (FWake < 0)
            return false;
        try {
            FThread = std::thread([this] { Run(); });
        } catch (...) {
            return false;
        }
        return true;
    }

    // Ends the connection and waits for the worker; the library's client is freed then.
    // What input is queued still goes out (key releases among it), unless the worker is held
    // up inside a message of the server for StopDrainMs.
    void Stop()
    {
        {
            std::unique_lock lock(FLock);
            FStop = true;
            if (FThread.joinable()) {
                lock.unlock();
                Wake();
                lock.lock();
                FEndedSignal.wait_for(lock, std::chrono::milliseconds(StopDrainMs), [this] { return FEnded; });
            }
            if (FSock >= 0)
                ::shutdown(FSock, SHUT_RDWR);
        }
        Wake();
        if (FThread.joinable())
            FThread.join();
    }

    // A pointer event; Move: only the position changed, not the buttons.
    void QueuePointer(int X, int Y, int Mask, bool Move)
    {
        {
            std::lock_guard lock(FLock);
            // Moves that the server has not taken yet are merged: only the last position
            // counts. A button's press or release keeps its own position.
            if (Move && !FInput.empty() && FInput.back().Move && FInput.back().Mask == Mask) {
                FInput.back().X = X;
                FInput.back().Y = Y;
            } else if (FInput.size() < MaxQueuedInput) {
                FInput.push_back({true, Move, X, Y, Mask, 0, false});
            }
        }
        Wake();
    }

    void QueueKey(quint32 KeySym, bool Down)
    {
        {
            std::lock_guard lock(FLock);
            if (FInput.size() < MaxQueuedInput)
                FInput.push_back({false, false, 0, 0, 0, KeySym, Down});
        }
        Wake();
    }

    QSize RemoteSize() const
    {
        std::lock_guard lock(FLock);
        return FImage.size();
    }

    // Paints the picture into Target of the painter's device; false when there is none yet.
    bool Paint(QPainter &Painter, const QRect &Target) const
    {
        std::lock_guard lock(FLock);
        if (FImage.isNull())
            return false;
        Painter.setRenderHint(QPainter::SmoothPixmapTransform, Target.size() != FImage.size());
        Painter.drawImage(Target, FImage);
        return true;
    }

    // The part of the remote desktop that changed since the last call, and the size it is in.
    QRect TakeChanged(QSize &Size)
    {
        std::lock_guard lock(FLock);
        const QRect changed = FChanged;
        FChanged = QRect();
        FChangePosted = false;
        Size = FImage.size();
        return changed;
    }

private:
    struct TInput
    {
        bool Pointer;
        bool Move;
        int X, Y, Mask;
        quint32 KeySym;
        bool Down;
    };

    static TVncSession *Of(rfbClient *Client)
    {
        return static_cast<TVncSession *>(rfbClientGetClientData(Client, &ClientTag));
    }

    void Wake()
    {
        const uint64_t one = 1;
        if (FWake >= 0 && ::write(FWake, &one, sizeof one) < 0) {
            // Full counter: the worker is woken already.
        }
    }

    void Post(const QString &Command, const QString &Args)
    {
        TVncClientMovie *movie = FMovie;
        const quint64 id = FId;
        QMetaObject::invokeMethod(
            movie, [movie, id, Command, Args] { movie->SessionNotice(id, Command, Args); }, Qt::QueuedConnection);
    }

    void PostChange(const QRect &Rect)
    {
        {
            std::lock_guard lock(FLock);
            FChanged |= Rect;
            if (FChangePosted)
                return;
            FChangePosted = true;
        }
        TVncClientMovie *movie = FMovie;
        const quint64 id = FId;
        QMetaObject::invokeMethod(movie, [movie, id] { movie->PictureChanged(id); }, Qt::QueuedConnection);
    }

    void Run()
    {
        // A write to a connection that the other side closed fails with EPIPE instead of
        // ending the program: the signal is held for this thread, whose writes raise it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

        try {
            const int fd = Connect();
            if (fd < 0 && !FStop)
                qCWarning(lcVnc, "Remote desktop: no connection to %s:%d", qUtf8Printable(FHost), FPort);
            if (fd >= 0) {
                if (!SendBlock(fd) && !FStop)
                    qCWarning(lcVnc, "Remote desktop: %s:%d took no call block", qUtf8Printable(FHost), FPort);
                else
                    RunClient(fd);
                Unpublish(fd);
            }
        } catch (...) {
            qCWarning(lcVnc, "Remote desktop: the connection failed");
        }
        const bool report = !FStop;
        {
            std::lock_guard lock(FLock);
            FEnded = true;
        }
        FEndedSignal.notify_all();
        TVncClientMovie *movie = FMovie;
        const quint64 id = FId;
        QMetaObject::invokeMethod(movie, [movie, id, report] { movie->SessionEnded(id, report); }, Qt::QueuedConnection);
    }

    // The socket is no longer shut down by Stop, and closed.
    void Unpublish(int Fd)
    {
        std::lock_guard lock(FLock);
        if (FSock == Fd)
            FSock = -1;
        ::close(Fd);
    }

    // A connected blocking socket to the server; -1 when none could be opened.
    int Connect()
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo *found = nullptr;
        const QByteArray host = FHost.toUtf8();
        const QByteArray port = QByteArray::number(FPort);
        if (::getaddrinfo(host.constData(), port.constData(), &hints, &found) != 0 || !found) {
            qCWarning(lcVnc, "Remote desktop: the address %s is unknown", host.constData());
            return -1;
        }
        int result = -1;
        for (addrinfo *a = found; a && result < 0 && !FStop; a = a->ai_next) {
            const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
            if (fd < 0)
                continue;
            {
                std::lock_guard lock(FLock);
                FSock = fd;
                if (FStop)
                    ::shutdown(fd, SHUT_RDWR);
            }
            if (WaitConnected(fd, a) && SetBlocking(fd))
                result = fd;
            else
                Unpublish(fd);
        }
        ::freeaddrinfo(found);
        return result;
    }

    bool WaitConnected(int Fd, const addrinfo *Address)
    {
        if (::connect(Fd, Address->ai_addr, Address->ai_addrlen) == 0)
            return true;
        if (errno != EINPROGRESS)
            return false;
        pollfd fds[2] = {{Fd, POLLOUT, 0}, {FWake, POLLIN, 0}};
        int n;
        do
            n = ::poll(fds, 2, ConnectTimeoutMs);
        while (n < 0 && errno == EINTR);
        if (n <= 0 || FStop || !(fds[0].revents & (POLLOUT | POLLERR | POLLHUP)))
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        return ::getsockopt(Fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }

    static bool SetBlocking(int Fd)
    {
        const int flags = ::fcntl(Fd, F_GETFL);
        return flags >= 0 && ::fcntl(Fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    }

    bool SendBlock(int Fd)
    {
        QByteArray block = FBlock;
        block.resize(TVncClientMovie::IdBlockSize, '\0');
        qsizetype sent = 0;
        while (sent < block.size()) {
            const ssize_t n = ::send(Fd, block.constData() + sent, size_t(block.size() - sent), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

    // The VNC session on the connected socket, until it fails, the server ends it or Stop.
    void RunClient(int Fd)
    {
        rfbClient *client = rfbGetClient(8, 3, 4);
        if (!client)
            return;
        ++g_liveClients;
        rfbClientSetClientData(client, &ClientTag, this);
        client->MallocFrameBuffer = MallocFrameBuffer;
        client->GotFrameBufferUpdate = GotFrameBufferUpdate;
        client->GetPassword = GetPassword;
        client->canHandleNewFBSize = TRUE;
        // A lossless picture, with the pointer drawn by the server.
        client->appData.enableJPEG = FALSE;
        client->appData.useRemoteCursor = FALSE;
        client->appData.shareDesktop = TRUE;
        // The library takes its own descriptor of our connected socket: it closes that one,
        // while Stop shuts the connection down through ours.
        client->sock = ::fcntl(Fd, F_DUPFD_CLOEXEC, 0);
        if (client->sock < 0) {
            client->sock = RFB_INVALID_SOCKET;
            rfbClientCleanup(client);
            --g_liveClients;
            return;
        }
        // "Listening" tells the library that the socket is connected already.
        client->listenSpecified = TRUE;
        if (!rfbInitClient(client, nullptr, nullptr)) {
            // The library freed the client and closed its descriptor.
            --g_liveClients;
            FFrameBuffer.clear();
            if (!FStop)
                qCWarning(lcVnc, "Remote desktop: the VNC handshake with %s:%d failed", qUtf8Printable(FHost), FPort);
            return;
        }
        FConnected = true;
        const QSize size(client->width, client->height);
        Post(QStringLiteral("OnConnected"), QString());
        Post(QStringLiteral("OnRemoteDesktopResized"), QStringLiteral("%1|%2").arg(size.width()).arg(size.height()));

        bool ok = true;
        while (ok && !FStop) {
            bool readable = client->buffered > 0;
            if (!readable) {
                pollfd fds[2] = {{Fd, POLLIN, 0}, {FWake, POLLIN, 0}};
                const int n = ::poll(fds, 2, -1);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    ok = false;
                    break;
                }
                uint64_t count;
                if ((fds[1].revents & POLLIN) && ::read(FWake, &count, sizeof count) < 0) {
                    // Nothing to take: another read emptied the counter.
                }
                readable = fds[0].revents & (POLLIN | POLLHUP | POLLERR);
            }
            if (FStop) {
                SendInput(client);
                break;
            }
            ok = SendInput(client);
            if (ok && readable)
                ok = HandleRFBServerMessage(client);
        }
        rfbClientCleanup(client);
        --g_liveClients;
        FFrameBuffer.clear();
        if (!FStop)
            qCInfo(lcVnc, "Remote desktop: the connection to %s:%d ended", qUtf8Printable(FHost), FPort);
    }

    bool SendInput(rfbClient *Client)
    {
        std::vector<TInput> input;
        {
            std::lock_guard lock(FLock);
            input.swap(FInput);
        }
        for (const TInput &i : input) {
            const bool ok = i.Pointer ? SendPointerEvent(Client, i.X, i.Y, i.Mask)
                                      : SendKeyEvent(Client, i.KeySym, i.Down ? TRUE : FALSE);
            if (!ok)
                return false;
        }
        return true;
    }

    // A new size of the remote desktop, at the start and whenever the server changes it.
    static rfbBool MallocFrameBuffer(rfbClient *Client)
    {
        TVncSession *s = Of(Client);
        const int w = Client->width;
        const int h = Client->height;
        if (!s || w < 0 || h < 0 || w > TVncClientMovie::MaxRemoteSize || h > TVncClientMovie::MaxRemoteSize) {
            qCWarning(lcVnc, "Remote desktop: the size %dx%d is refused", w, h);
            return FALSE;
        }
        try {
            s->FFrameBuffer.assign(size_t(std::max(w, 1)) * size_t(std::max(h, 1)) * 4, 0);
            QImage picture(w, h, QImage::Format_RGBX8888);
            if (w > 0 && h > 0 && picture.isNull())
                return FALSE;
            picture.fill(Qt::black);
            std::lock_guard lock(s->FLock);
            s->FImage = std::move(picture);
        } catch (const std::bad_alloc &) {
            qCWarning(lcVnc, "Remote desktop: no memory for a picture of %dx%d", w, h);
            return FALSE;
        }
        Client->frameBuffer = s->FFrameBuffer.data();
        if (s->FConnected)
            s->Post(QStringLiteral("OnRemoteDesktopResized"), QStringLiteral("%1|%2").arg(w).arg(h));
        s->PostChange(QRect(0, 0, w, h));
        return TRUE;
    }

    static void GotFrameBufferUpdate(rfbClient *Client, int X, int Y, int W, int H)
    {
        TVncSession *s = Of(Client);
        if (!s)
            return;
        const QRect rect = QRect(X, Y, W, H) & QRect(0, 0, Client->width, Client->height);
        if (rect.isEmpty())
            return;
        {
            std::lock_guard lock(s->FLock);
            if (s->FImage.size() != QSize(Client->width, Client->height))
                return;
            const size_t stride = size_t(Client->width) * 4;
            for (int y = rect.top(); y <= rect.bottom(); ++y)
                std::memcpy(s->FImage.scanLine(y) + size_t(rect.left()) * 4,
                            Client->frameBuffer + size_t(y) * stride + size_t(rect.left()) * 4,
                            size_t(rect.width()) * 4);
        }
        s->PostChange(rect);
    }

    // No terminal is ever asked: a server that wants a password gets an empty one.
    static char *GetPassword(rfbClient *)
    {
        return strdup("");
    }

    TVncClientMovie *const FMovie;
    const quint64 FId;
    const QString FHost;
    const int FPort;
    const QByteArray FBlock;

    std::thread FThread;
    std::atomic<bool> FStop{false};
    bool FEnded = false; // the worker is done; under FLock
    std::condition_variable FEndedSignal;
    static constexpr int StopDrainMs = 1000;
    int FWake = -1;

    mutable std::mutex FLock; // guards what follows
    int FSock = -1;           // our descriptor of the connection, for Stop to shut down
    std::vector<TInput> FInput;
    QImage FImage;
    QRect FChanged;
    bool FChangePosted = false;

    // The worker's own.
    std::vector<uint8_t> FFrameBuffer;
    bool FConnected = false;
};

// ---- the movie ----

TVncClientMovie::TVncClientMovie()
{
    RouteLibraryLog();
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
}

TVncClientMovie::~TVncClientMovie()
{
    FSession.reset();
}

int TVncClientMovie::LiveClients()
{
    return g_liveClients;
}

void TVncClientMovie::Start()
{
    FSCommand(QStringLiteral("INITOK"), QString());
}

QSize TVncClientMovie::RemoteSize() const
{
    return FSession ? FSession->RemoteSize() : QSize();
}

QString TVncClientMovie::Invoke(const QString &Name, const QStringList &Args)
{
    if (Name == u"cmdStartConnection")
        StartConnection(Args.value(0));
    else if (Name == u"cmdStopConnection")
        StopConnection();
    else if (Name == u"cmdEnableDesktopInteraction")
        SetInteraction(true);
    else if (Name == u"cmdDisableDesktopInteraction")
        SetInteraction(false);
    else if (Name == u"OnRButtonDown" || Name == u"OnRButtonUp")
        RemoteButton(3, Name == u"OnRButtonDown");
    else if (Name == u"OnMButtonDown" || Name == u"OnMButtonUp")
        RemoteButton(2, Name == u"OnMButtonDown");
    return QString();
}

void TVncClientMovie::StartConnection(const QString &SharingXml)
{
    StopConnection();
    QString host, port, callId, callUid;
    GetAttributeText(SharingXml, QStringLiteral("server_address"), host);
    GetAttributeText(SharingXml, QStringLiteral("server_port"), port);
    GetAttributeText(SharingXml, QStringLiteral("call_id"), callId);
    GetAttributeText(SharingXml, QStringLiteral("call_uid"), callUid);
    bool portOk = false;
    const int portNumber = port.toInt(&portOk);
    const QByteArray block = "ID:" + callId.toLatin1() + "-" + callUid.toLatin1();
    if (!AllOf(host, IsHostChar) || host.size() > 255 || !portOk || portNumber < 1 || portNumber > 65535 ||
        !AllOf(callId, IsDigit) || !AllOf(callUid, IsUidChar) || block.size() >= IdBlockSize) {
        qCWarning(lcVnc, "Remote desktop: the sharing call names no usable server or call");
        FSCommand(QStringLiteral("OnDisconnected"), QString());
        return;
    }
    const quint64 id = ++FSessionId;
    auto session = std::make_unique<TVncSession>(this, id, host, portNumber, block);
    if (!session->Start()) {
        qCWarning(lcVnc, "Remote desktop: the connection cannot be started");
        FSCommand(QStringLiteral("OnDisconnected"), QString());
        return;
    }
    FSession = std::move(session);
}

void TVncClientMovie::StopConnection()
{
    // Keys held when the viewing ends go up first: the remote desktop would keep them down.
    ReleaseAll();
    ++FSessionId; // what the old connection still has on its way is dropped
    FSession.reset();
    FConnected = false;
    FButtons = 0;
    FKeysDown.clear();
    update();
}

void TVncClientMovie::SessionNotice(quint64 Id, const QString &Command, const QString &Args)
{
    if (Id != FSessionId || !FSession)
        return;
    if (Command == u"OnConnected")
        FConnected = true;
    if (Command == u"OnRemoteDesktopResized")
        update();
    FSCommand(Command, Args);
}

void TVncClientMovie::SessionEnded(quint64 Id, bool Report)
{
    if (Id != FSessionId || !FSession)
        return;
    StopConnection();
    if (Report)
        FSCommand(QStringLiteral("OnDisconnected"), QString());
}

void TVncClientMovie::PictureChanged(quint64 Id)
{
    if (Id != FSessionId || !FSession)
        return;
    QSize size;
    const QRect changed = FSession->TakeChanged(size);
    if (changed.isEmpty() || size.isEmpty())
        return;
    if (size == this->size()) {
        update(changed);
        return;
    }
    // The part of the widget that shows the change, with a pixel more for the smoothing.
    const double sx = double(width()) / size.width();
    const double sy = double(height()) / size.height();
    const int left = int(std::floor(changed.left() * sx)) - 1;
    const int top = int(std::floor(changed.top() * sy)) - 1;
    const int right = int(std::ceil((changed.right() + 1) * sx)) + 1;
    const int bottom = int(std::ceil((changed.bottom() + 1) * sy)) + 1;
    update(QRect(QPoint(left, top), QPoint(right, bottom)));
}

void TVncClientMovie::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (!FSession || !FSession->Paint(painter, rect()))
        painter.fillRect(rect(), Qt::black);
}

// ---- keyboard and mouse ----

bool TVncClientMovie::InputAllowed() const
{
    return FSession && FConnected && FInteraction;
}

void TVncClientMovie::SetInteraction(bool Enabled)
{
    if (!Enabled)
        ReleaseAll();
    FInteraction = Enabled;
    FSCommand(Enabled ? QStringLiteral("OnInteractionEnabled") : QStringLiteral("OnInteractionDisabled"), QString());
}

void TVncClientMovie::ReleaseAll()
{
    if (InputAllowed()) {
        for (auto it = FKeysDown.constBegin(); it != FKeysDown.constEnd(); ++it)
            SendKey(it.value(), false);
        if (FButtons != 0) {
            FButtons = 0;
            SendPointer(false);
        }
    }
    FKeysDown.clear();
    FButtons = 0;
}

QPoint TVncClientMovie::RemotePoint(const QPointF &Pos) const
{
    const QSize remote = RemoteSize();
    if (remote.isEmpty() || width() <= 0 || height() <= 0)
        return QPoint(0, 0);
    const int x = int(std::floor(Pos.x() * remote.width() / width()));
    const int y = int(std::floor(Pos.y() * remote.height() / height()));
    return QPoint(std::clamp(x, 0, remote.width() - 1), std::clamp(y, 0, remote.height() - 1));
}

void TVncClientMovie::SendPointer(bool Move)
{
    if (InputAllowed())
        FSession->QueuePointer(FLastPos.x(), FLastPos.y(), FButtons, Move);
}

void TVncClientMovie::SendKey(quint32 KeySym, bool Down)
{
    if (InputAllowed())
        FSession->QueueKey(KeySym, Down);
}

void TVncClientMovie::RemoteButton(int Button, bool Down)
{
    if (!InputAllowed())
        return;
    const int bit = 1 << (Button - 1);
    FButtons = Down ? (FButtons | bit) : (FButtons & ~bit);
    SendPointer(false);
}

void TVncClientMovie::mousePressEvent(QMouseEvent *Event)
{
    FLastPos = RemotePoint(Event->position());
    if (Event->button() == Qt::LeftButton && InputAllowed()) {
        FButtons |= rfbButton1Mask;
        SendPointer(false);
    }
    Event->accept();
}

void TVncClientMovie::mouseReleaseEvent(QMouseEvent *Event)
{
    FLastPos = RemotePoint(Event->position());
    if (Event->button() == Qt::LeftButton && InputAllowed()) {
        FButtons &= ~rfbButton1Mask;
        SendPointer(false);
    }
    Event->accept();
}

void TVncClientMovie::mouseMoveEvent(QMouseEvent *Event)
{
    FLastPos = RemotePoint(Event->position());
    SendPointer(true);
    Event->accept();
}

void TVncClientMovie::wheelEvent(QWheelEvent *Event)
{
    Event->accept();
    if (!InputAllowed())
        return;
    FLastPos = RemotePoint(Event->position());
    const QPoint delta = Event->angleDelta();
    int button = 0;
    if (delta.y() != 0)
        button = delta.y() > 0 ? 4 : 5;
    else if (delta.x() != 0)
        button = delta.x() > 0 ? 6 : 7;
    if (button == 0)
        return;
    FSession->QueuePointer(FLastPos.x(), FLastPos.y(), FButtons | (1 << (button - 1)), false);
    FSession->QueuePointer(FLastPos.x(), FLastPos.y(), FButtons, false);
}

void TVncClientMovie::keyPressEvent(QKeyEvent *Event)
{
    Event->accept();
    if (!InputAllowed())
        return;
    const quint32 sym = KeySymOf(*Event);
    if (sym == 0)
        return;
    const quint64 id = KeyIdOf(*Event);
    // A key that repeats goes down again with the symbol it went down with.
    const quint32 down = FKeysDown.value(id, sym);
    FKeysDown.insert(id, down);
    SendKey(down, true);
}

void TVncClientMovie::keyReleaseEvent(QKeyEvent *Event)
{
    Event->accept();
    if (Event->isAutoRepeat() || !InputAllowed())
        return;
    // Only a key that went down on the remote desktop goes up there, with the symbol it went
    // down with.
    const auto it = FKeysDown.find(KeyIdOf(*Event));
    if (it == FKeysDown.end())
        return;
    const quint32 sym = it.value();
    FKeysDown.erase(it);
    SendKey(sym, false);
}

void TVncClientMovie::focusOutEvent(QFocusEvent *Event)
{
    // Keys held when the focus goes would stay down on the remote desktop.
    if (InputAllowed())
        for (auto it = FKeysDown.constBegin(); it != FKeysDown.constEnd(); ++it)
            SendKey(it.value(), false);
    FKeysDown.clear();
    TMovie::focusOutEvent(Event);
}

bool TVncClientMovie::event(QEvent *Event)
{
    // Tab and Shift+Tab belong to the remote desktop, not to the focus chain.
    if (Event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(Event);
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && InputAllowed()) {
            keyPressEvent(key);
            return true;
        }
    }
    return TMovie::event(Event);
}

void VncClientMovieStartup()
{
    RouteLibraryLog();
    RegisterMovie(QString::fromUtf16(VncClientMovieName), [] { return new TVncClientMovie; });
}
