// A helper of the desktop-sharing end-to-end test that plays the other programs of the machine.
//   SharingSpy tap HOST:PORT RECORD        a relay in front of the media hub: prints the address it
//                                          listens on ("127.0.0.1:PORT"), passes each connection
//                                          on to HOST:PORT and appends what the hub sends to RECORD
//                                          (the test learns a call's tokens from it, as the service
//                                          keeps them in memory only)
//   SharingSpy cmdlines OUT                reads every /proc/*/cmdline over and over until it is
//                                          killed, and writes each command line it has not seen
//                                          yet to OUT, one a line, arguments joined by spaces
//   SharingSpy knock HOST:PORT SECS        a connection that sends the block read from standard
//                                          input, padded with NUL bytes to 250, as the repeater's
//                                          parties do, then reads; prints "closed N" when the other
//                                          end closed after N bytes, or "open N" when it is still
//                                          open after SECS seconds
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <unordered_set>

namespace {

bool SplitAddress(const QString &Text, QHostAddress &Host, quint16 &Port)
{
    const qsizetype colon = Text.lastIndexOf(u':');
    bool ok = false;
    Port = quint16(Text.mid(colon + 1).toUInt(&ok));
    return colon > 0 && ok && Port != 0 && Host.setAddress(Text.left(colon));
}

int Tap(const QHostAddress &Host, quint16 Port, const QString &Record)
{
    QFile record(Record);
    if (!record.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return 1;
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 1;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *client = server.nextPendingConnection()) {
            auto *hub = new QTcpSocket(client);
            QObject::connect(client, &QTcpSocket::readyRead, hub, [client, hub] { hub->write(client->readAll()); });
            QObject::connect(hub, &QTcpSocket::readyRead, client, [client, hub, &record] {
                const QByteArray bytes = hub->readAll();
                record.write(bytes);
                client->write(bytes);
            });
            QObject::connect(client, &QTcpSocket::disconnected, hub, [hub] { hub->disconnectFromHost(); });
            QObject::connect(hub, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
            QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            hub->connectToHost(Host, Port); // what the client sends meanwhile waits in the socket
        }
    });
    std::printf("127.0.0.1:%u\n", unsigned(server.serverPort()));
    std::fflush(stdout);
    return QCoreApplication::exec();
}

int Cmdlines(const char *Out)
{
    std::FILE *out = std::fopen(Out, "w");
    if (!out)
        return 1;
    std::unordered_set<std::string> seen;
    char buffer[65536];
    const timespec pause{0, 2 * 1000 * 1000}; // a process that lives 10 ms is still seen
    for (;;) { // each line is written at once: the test ends the scan with a signal
        DIR *proc = ::opendir("/proc");
        if (!proc)
            return 1;
        while (const dirent *e = ::readdir(proc)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue;
            const std::string path = std::string("/proc/") + e->d_name + "/cmdline";
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0)
                continue;
            std::string line;
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
                line.append(buffer, size_t(n));
            ::close(fd);
            for (char &c : line)
                if (c == '\0' || c == '\n')
                    c = ' ';
            if (!line.empty() && seen.insert(line).second) {
                std::fprintf(out, "%s\n", line.c_str());
                std::fflush(out);
            }
        }
        ::closedir(proc);
        ::nanosleep(&pause, nullptr);
    }
}

int Knock(const QHostAddress &Host, quint16 Port, const QByteArray &Block, int Seconds)
{
    QTcpSocket s;
    s.connectToHost(Host, Port);
    if (!s.waitForConnected(Seconds * 1000))
        return 1;
    QByteArray block = Block.left(250);
    block.append(250 - block.size(), '\0');
    s.write(block);
    qint64 received = 0;
    QElapsedTimer time;
    time.start();
    while (s.state() == QAbstractSocket::ConnectedState && time.elapsed() < Seconds * 1000) {
        s.waitForReadyRead(100);
        received += s.readAll().size();
    }
    received += s.readAll().size();
    std::printf("%s %lld\n", s.state() == QAbstractSocket::ConnectedState ? "open" : "closed", (long long)received);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QHostAddress host;
    quint16 port = 0;
    if (args.size() == 4 && args[1] == QLatin1String("tap") && SplitAddress(args[2], host, port))
        return Tap(host, port, args[3]);
    if (args.size() == 3 && args[1] == QLatin1String("cmdlines"))
        return Cmdlines(argv[2]);
    if (args.size() == 4 && args[1] == QLatin1String("knock") && SplitAddress(args[2], host, port)) {
        QFile in;
        if (!in.open(stdin, QIODevice::ReadOnly))
            return 1;
        return Knock(host, port, in.readAll(), args[3].toInt());
    }
    std::fprintf(stderr, "usage: SharingSpy tap HOST:PORT RECORD | cmdlines OUT | knock HOST:PORT SECONDS < BLOCK\n");
    return 2;
}
