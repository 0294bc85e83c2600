// The settings of one run of the stand-in service.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <functional>

#include "MediaRelay.h"
#include "Repeater.h"

// A change of the file space for one account that sees it: the folder of its own view whose
// contents changed.
struct TFileSpaceNews
{
    qint64 Account = 0;
    QString Folder;
};
using TFileSpaceAnnounce = std::function<void(const QList<TFileSpaceNews> &News)>;

// The throttling of failed log-ons.
struct TLogOnThrottleOptions
{
    int NameFreeFailures = 5;     // failures of one user name before it is locked
    int AddressFreeFailures = 20; // failures from one address, whatever the names
    qint64 FirstLockMs = 1000;    // the first lock; each further failure doubles it
    qint64 MaxLockMs = 60000;
    qint64 ForgetMs = 15 * 60 * 1000; // failures older than this no longer count
    qsizetype MaxEntries = 10000;     // names and addresses remembered, each
};

// The limits of the media hub's connections.
struct TMediaHubLimits
{
    int MaxConnections = 1024;
    int MaxConnectionsPerAddress = 512;
    int LogOnSeconds = 10;                            // to log on after connecting
    qsizetype MaxLineBeforeLogOn = 64 * 1024;
    qsizetype MaxLine = 4 * 1024 * 1024;              // a chat message of about a million characters
    int LineSeconds = 30;                             // a logged-on connection's line ends within this
    qint64 MaxAccountBytes = 16 * 1024 * 1024;        // unfinished lines and unsent bytes of one account's
                                                      // connections: past it, the one that grew is closed
    qint64 MaxHeldBytes = 256 * 1024 * 1024;          // the same of every connection: past it, the one
                                                      // holding most is closed
    qint64 HoldBackAt = 1024 * 1024;                  // unsent bytes: its lines wait
    qint64 DropAt = 32 * 1024 * 1024;                 // unsent bytes: the connection is closed
    // A test option: each party of a call is told a wrong port for the other, so that the
    // probes for a direct path fail and the media go through the relay.
    bool WrongDirectPort = false;
};

struct TServiceOptions
{
    QString DataDir;                      // database, received uploads and the file space
    QString IntegrityKey;                 // 32 upper-case hexadecimal digits, shared with the clients
    QHostAddress Address = QHostAddress(QHostAddress::LocalHost);
    quint16 Port = 17080;                 // 0: any free port
    QHostAddress HubAddress = QHostAddress(QHostAddress::LocalHost); // the media hub
    quint16 HubPort = 17081;              // 0: any free port
    QHostAddress RepeaterAddress = QHostAddress(QHostAddress::LocalHost); // where sharing calls meet
    quint16 RepeaterPort = 17082;         // 0: any free port
    TRepeaterTimeouts RepeaterTimeouts;
    QHostAddress MediaAddress = QHostAddress(QHostAddress::LocalHost); // the media relay of calls
    quint16 MediaPort = 17083;            // 0: any free port
    TMediaRelayOptions MediaRelay;
    double MinVersion = 0;                // clients below this version are refused
    int LockSeconds = 300;                // life of a file lock that is not renewed
    qint64 MaxUploadBytes = 512LL * 1024 * 1024; // largest request body taken
    qint64 MinFreeBytes = 64LL * 1024 * 1024;    // left free on the data folder's disk by uploads
    int IdleSeconds = 30;                 // a connection without a whole request for longer is closed
    int MaxConnections = 512;             // open HTTP connections; past it the oldest idle one goes
    int MaxConnectionsPerAddress = 256;   // of them from one client address
    int BodyGraceSeconds = 10;            // a request body slower than MinBodyBytesPerSecond on
    qint64 MinBodyBytesPerSecond = 1024;  // average after this long closes its connection
    QString BenchFile;                    // served at GET /bench/file when not empty
    QString ServicesFile;                 // when not empty, the services list is this file's text
    bool LogSessions = false;             // one line on standard error per log-on, log-off and acceptance of the terms
    int SessionSeconds = 1800;            // a session unused for longer is stale
    int PasswordIterations = 100000;      // PBKDF2 rounds for new passwords
    TLogOnThrottleOptions LogOnThrottle;
    TMediaHubLimits HubLimits;
    // Where the file space's changes go, from the thread of the command that made them (the
    // service passes them to the media hub); none: nowhere.
    TFileSpaceAnnounce FileSpaceNews;
};
