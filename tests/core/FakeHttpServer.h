// A tiny HTTP server on 127.0.0.1 for the proxy tests: raw TCP on a thread of its own (a
// service call blocks the calling thread), one request per connection, answers scripted by the
// test. It records every request it has read.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

// One request as ReadRequest parses it: Method and Path are the first two space-separated words of
// the request line, header values are trimmed, and Body holds every byte read after the blank
// line.
struct THttpRequest
{
    QByteArray Method;
    QByteArray Path;
    // When a header name appears twice, the later line wins, because QMap::insert replaces the
    // earlier value.
    QMap<QByteArray, QByteArray> Headers;  // names in lower case
    QByteArray Body;
};

// Wraps one accepted socket for the handler and the body hook. It does not own the descriptor,
// because Run shuts it down and closes it after the handler returns. Every wait here checks the
// server's stop flag, so none outlasts the server's destruction by more than one 20 ms slice.
class TFakeConnection
{
public:
    TFakeConnection(int fd, const std::atomic<bool> &stop) : m_fd(fd), m_stop(stop) {}

    // Loops because send may take only part of the bytes. A closed peer or an error ends the loop
    // silently. MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising
    // SIGPIPE.
    void Send(const QByteArray &bytes)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            done += n;
        }
    }

    // Waits up to ms; returns early (false) when the client has closed or the server stops.
    bool Wait(int ms)
    {
        // Works in 20 ms slices and counts slices, not elapsed time. For example, ms = 50 polls
        // for 20, 20 and then 10.
        for (int waited = 0; waited < ms; waited += 20) {
            if (m_stop)
                return false;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, qMin(20, ms - waited)) > 0) {
                char c;
                // A readable socket whose peek returns 0 has been closed by the client, and a
                // negative result is an error. MSG_PEEK leaves any real data unread, and
                // MSG_DONTWAIT keeps the check from blocking.
                if (::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
                    return false;
            }
        }
        return true;
    }

    // Neither reads nor sends until the server stops, that is once the test has its answer, or
    // ms at most: a peer that has stopped taking what the client sends.
    void Hold(int ms)
    {
        // Uses a steady-clock deadline, so the whole hold, not each sleep, is bounded by ms.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!m_stop && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

private:
    int m_fd;
    // Refers to the server's flag. This holds because each connection is a local in Run and dies
    // before the server does.
    const std::atomic<bool> &m_stop;
};

// A complete response with a Content-Length.
inline QByteArray HttpResponse(int status, const QByteArray &contentType, const QByteArray &body,
                               const QByteArray &reason = QByteArray())
{
    // With no reason given, 200 gets "OK" and any other status gets "Error". For example,
    // HttpResponse(500, "text/xml", "abc") gives "HTTP/1.1 500 Error", the content type,
    // "Content-Length: 3", "Connection: close", a blank line and "abc".
    QByteArray r = "HTTP/1.1 " + QByteArray::number(status) + ' '
                   + (reason.isEmpty() ? (status == 200 ? QByteArray("OK") : QByteArray("Error")) : reason) + "\r\n";
    if (!contentType.isEmpty())
        r += "Content-Type: " + contentType + "\r\n";
    r += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return r;
}

// The constructor binds a kernel-chosen loopback port, listens and starts the serving thread. The
// thread handles one connection at a time until the destructor raises m_stop. The handler and the
// body hook both run on that thread, not on the test's thread.
class TFakeHttpServer
{
public:
    using Handler = std::function<void(const THttpRequest &, TFakeConnection &)>;

    explicit TFakeHttpServer(Handler handler) : m_handler(std::move(handler))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // sin_port is left at 0, so bind takes a free port, and getsockname reads it back into
        // m_port.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_listen, 16);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        // The thread is started last because Run uses the listening socket and the stop flag at
        // once.
        m_thread = std::thread([this] { Run(); });
    }

    ~TFakeHttpServer()
    {
        // The stop flag is raised before the join because the serving loops only end when they see
        // it. The listening socket is closed after the join, so the thread never polls a closed
        // descriptor.
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }

    quint16 Port() const { return m_port; }
    QString Url(const QString &path = QStringLiteral("/Tavelo/SOAP/Tavelo_SERVER.dll/soap/ITavelo")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
    }
    // Called on the server's thread after each read of a request body, with the body bytes so far
    // and the connection.
    using BodyHook = std::function<void(qint64, TFakeConnection &)>;
    // Set the hook before the client sends, because the server thread reads m_bodyHook without a
    // lock.
    void OnBodyRead(BodyHook hook) { m_bodyHook = std::move(hook); }

    std::vector<THttpRequest> Requests()
    {
        // Returns a copy taken under the lock, so the test can read while the server thread
        // appends.
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    // A port on which nothing listens.
    static quint16 ClosedPort()
    {
        // Binds a free loopback port, reads its number and closes the socket without ever
        // listening on it.
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
        ::close(s);
        return ntohs(a.sin_port);
    }

private:
    void Run()
    {
        // The 20 ms poll timeout makes the loop see m_stop within one slice. A connection whose
        // request cannot be read fully is closed with no record and no answer.
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            THttpRequest request;
            TFakeConnection connection(fd, m_stop);
            if (ReadRequest(fd, connection, request)) {
                {
                    // The request is recorded before the handler runs, so Requests() shows it even
                    // while the handler holds the connection open.
                    std::lock_guard lock(m_mutex);
                    m_requests.push_back(request);
                }
                m_handler(request, connection);
            }
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    // Reads until the blank line that ends the headers, splits the head on '\n' and trims each
    // line, which drops the '\r'. Lines with no colon, or starting with one, are skipped. The body
    // is then read until it reaches Content-Length. The hook sees only bytes read after the head,
    // never bytes that arrived together with it.
    bool ReadRequest(int fd, TFakeConnection &connection, THttpRequest &request)
    {
        QByteArray data;
        char buf[65536];
        qsizetype headerEnd = -1;
        while ((headerEnd = data.indexOf("\r\n\r\n")) < 0) {
            if (!ReadSome(fd, buf, sizeof buf, data))
                return false;
        }
        const QList<QByteArray> lines = data.left(headerEnd).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.Method = first.value(0);
        request.Path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.Headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        // A missing or non-numeric Content-Length gives 0, so no body is waited for.
        const qsizetype length = request.Headers.value("content-length").toLongLong();
        request.Body = data.mid(headerEnd + 4);
        while (request.Body.size() < length) {
            if (!ReadSome(fd, buf, sizeof buf, request.Body))
                return false;
            if (m_bodyHook)
                m_bodyHook(request.Body.size(), connection);
        }
        return true;
    }

    // Appends the bytes of at most one recv. It returns false once the server stops, the peer
    // closes (recv returns 0) or recv fails. While nothing arrives it keeps polling in 20 ms
    // slices.
    bool ReadSome(int fd, char *buf, size_t size, QByteArray &into)
    {
        for (;;) {
            if (m_stop)
                return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buf, size, 0);
            if (n <= 0)
                return false;
            into.append(buf, n);
            return true;
        }
    }

    Handler m_handler;
    BodyHook m_bodyHook;
    int m_listen = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    // Guarded by m_mutex, since the server thread appends while the test thread copies.
    std::vector<THttpRequest> m_requests;
    std::thread m_thread;
};
