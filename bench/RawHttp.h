// The least a client can do for one SOAP call over HTTP: a plain blocking socket kept open
// between requests, the request's bytes written in one go, the reply read up to the end its
// Content-Length gives. The baseline of the benchmarks of calls to the service.
#pragma once

#include <QByteArray>
#include <QUrl>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

class TRawHttpClient
{
public:
    explicit TRawHttpClient(const QUrl &Url) : FUrl(Url) {}
    ~TRawHttpClient() { Close(); }
    TRawHttpClient(const TRawHttpClient &) = delete;
    TRawHttpClient &operator=(const TRawHttpClient &) = delete;

    // POSTs a SOAP body; the reply's body, empty on any failure (Status then 0).
    QByteArray Post(const QByteArray &Body, const QByteArray &SoapAction = "urn:TaveloImpl-ITavelo#CommandTVLO")
    {
        Status = 0;
        // The socket opens lazily on the first Post, and again after any failure, since Fail
        // closes it.
        if (FSocket < 0 && !Connect())
            return {};
        const QByteArray head = "POST " + FUrl.path(QUrl::FullyEncoded).toLatin1() + " HTTP/1.1\r\nHost: "
                                + FUrl.host().toLatin1() + ':' + QByteArray::number(FUrl.port())
                                + "\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: \"" + SoapAction
                                + "\"\r\nContent-Length: " + QByteArray::number(Body.size())
                                + "\r\nConnection: keep-alive\r\n\r\n";
        if (!WriteAll(head + Body))
            return Fail();
        // the headers
        qsizetype end;
        // Reads until the blank line that ends the headers; bytes after it are the body's start
        // and stay in FBuffer.
        while ((end = FBuffer.indexOf("\r\n\r\n")) < 0)
            if (!ReadMore())
                return Fail();
        const QByteArray headers = FBuffer.left(end);
        FBuffer.remove(0, end + 4);
        const qsizetype space = headers.indexOf(' ');
        // From a status line such as "HTTP/1.1 200 OK", the three characters after the first space
        // give 200.
        Status = space > 0 ? headers.mid(space + 1, 3).toInt() : 0;
        qsizetype length = -1;
        // Header names are matched case-insensitively; mid(15) skips the 15 characters of
        // "content-length:", and trimmed() drops the trailing \r.
        for (const QByteArray &line : headers.split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        // Without Content-Length the reply's end cannot be found, so the call fails.
        if (length < 0)
            return Fail();
        while (FBuffer.size() < length)
            if (!ReadMore())
                return Fail();
        // Bytes past the body stay in FBuffer for the next reply on this connection.
        const QByteArray body = FBuffer.left(length);
        FBuffer.remove(0, length);
        return body;
    }

    int Status = 0;

private:
    bool Connect()
    {
        FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (FSocket < 0)
            return false;
        const int one = 1;
        ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(quint16(FUrl.port()));
        // The host must be a numeric IPv4 address, since inet_pton does not resolve names.
        if (::inet_pton(AF_INET, FUrl.host().toLatin1().constData(), &to.sin_addr) != 1
            || ::connect(FSocket, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            Close();
            return false;
        }
        return true;
    }

    bool WriteAll(const QByteArray &Bytes)
    {
        for (qsizetype at = 0; at < Bytes.size();) {
            // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE; short sends
            // resume at the offset reached.
            const ssize_t n = ::send(FSocket, Bytes.constData() + at, size_t(Bytes.size() - at), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += n;
        }
        return true;
    }

    bool ReadMore()
    {
        char chunk[64 * 1024];
        const ssize_t n = ::recv(FSocket, chunk, sizeof chunk, 0);
        // Zero means the peer closed the connection, negative an error; either way the reply
        // cannot be completed.
        if (n <= 0)
            return false;
        FBuffer.append(chunk, n);
        return true;
    }

    QByteArray Fail()
    {
        // Dropping the socket and the buffered bytes makes the next Post start on a fresh
        // connection with nothing left over.
        Close();
        Status = 0;
        return {};
    }

    void Close()
    {
        if (FSocket >= 0)
            ::close(FSocket);
        FSocket = -1;
        FBuffer.clear();
    }

    QUrl FUrl;
    int FSocket = -1;
    QByteArray FBuffer;
};
