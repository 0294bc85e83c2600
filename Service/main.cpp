// tavelo-service: the stand-in Tavelo service.
//
//   tavelo-service --data DIR --key-file FILE [--listen 127.0.0.1:PORT] [--hub-listen 127.0.0.1:PORT]
//                  [--repeater-listen 127.0.0.1:PORT] [--media-listen 127.0.0.1:PORT] [options]
//   tavelo-service --data DIR add-user EMAIL (--password-stdin | --password-file FILE | PASSWORD)
//                  [--kind N] [--operator] [--nickname TEXT]
// Once it listens it writes four lines to standard output: the service's address, the media
// hub's, the repeater's and the media relay's.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLockFile>
#include <QStringList>
#include <QSysInfo>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>

#include "CommandDispatcher.h"
#include "DiskReserve.h"
#include "QuitSignals.h"
#include "ServiceDb.h"
#include "ServiceLog.h"
#include "ServiceOptions.h"
#include "SysText.h"
#include "TaveloService.h"
#include "TipiTVLO.h"

namespace {

// Printed to stdout for --help, which exits 0, and to stderr by usage after a bad command line.
const char *const kUsage =
    "Uso:\n"
    "  tavelo-service --data CARTELLA --key-file FILE [--listen 127.0.0.1:PORTA] [--hub-listen 127.0.0.1:PORTA]\n"
    "                 [--repeater-listen 127.0.0.1:PORTA] [--media-listen 127.0.0.1:PORTA]\n"
    "                 [--min-version X] [--lock-seconds N] [--max-upload-mb N] [--min-free-mb N] [--idle-seconds N]\n"
    "                 [--max-connections N] [--bench-file FILE] [--log]\n"
    "  tavelo-service --data CARTELLA add-user EMAIL (--password-stdin | --password-file FILE | PASSWORD)\n"
    "                 [--kind N] [--operator] [--nickname TESTO]\n"
    "\n"
    "  --data CARTELLA    cartella dei dati del servizio (database e file)\n"
    "  --key-file FILE    file con la chiave di integrità: 32 cifre esadecimali maiuscole\n"
    "  --listen IP:PORTA  indirizzo di ascolto (predefinito 127.0.0.1:17080; porta 0: una libera)\n"
    "  --hub-listen IP:PORTA indirizzo del media hub (predefinito 127.0.0.1:17081; porta 0: una libera)\n"
    "  --repeater-listen IP:PORTA indirizzo del ripetitore delle condivisioni del desktop\n"
    "                     (predefinito 127.0.0.1:17082; porta 0: una libera)\n"
    "  --media-listen IP:PORTA indirizzo UDP del relay dell'audio e del video delle chiamate\n"
    "                     (predefinito 127.0.0.1:17083; porta 0: una libera)\n"
    "  --media-loss N     (per le prove) scarta a caso N datagrammi dei media su cento\n"
    "  --media-rate-kbit N (per le prove) i media di ciascuna parte passano a N kbit/s, come da un\n"
    "                     collegamento lento: in coda per al più 100 ms, oltre sono scartati\n"
    "  --direct-wrong-port (per le prove) dà a ciascuna parte di una chiamata una porta sbagliata\n"
    "                     dell'altra: la via diretta non si trova e i media passano dal relay\n"
    "  --min-version X    versione minima accettata del client (predefinita 0)\n"
    "  --lock-seconds N   durata di un blocco non rinnovato, oltre 120 secondi (predefinita 300)\n"
    "  --max-upload-mb N  dimensione massima di una richiesta in MB (predefinita 512)\n"
    "  --min-free-mb N    spazio lasciato libero sul disco dei dati: sotto, i file ricevuti sono\n"
    "                     rifiutati (predefinito 64)\n"
    "  --idle-seconds N   chiude una connessione senza una richiesta completa dopo N secondi (predefiniti 30)\n"
    "  --max-connections N connessioni HTTP aperte al massimo (predefinite 512)\n"
    "  --bench-file FILE  serve FILE in GET /bench/file (per i benchmark)\n"
    "  --log              scrive su standard error, con l'ora (UTC), una riga per ogni accesso, accesso\n"
    "                     rifiutato, uscita, accettazione delle condizioni ed evento del media hub,\n"
    "                     e una all'arresto\n"
    "  --password-stdin   la password del nuovo utente, una riga sullo standard input\n"
    "  --password-file FILE la password del nuovo utente, la prima riga di FILE (data come\n"
    "                     argomento, PASSWORD è visibile agli altri processi)\n"
    "  --kind N           tipo di utente: 0 nessuno, 1 amministratore, 2 generico (predefinito), 3 esterno\n"
    "  --operator         l'utente è un operatore del supporto\n"
    "  --nickname TESTO   nome visualizzato dell'utente\n";

// Exit status 2 marks a bad command line. When Problem is empty, only the usage text is printed.
int usage(const QString &Problem)
{
    if (!Problem.isEmpty())
        std::fprintf(stderr, "tavelo-service: %s\n\n", Problem.toLocal8Bit().constData());
    std::fputs(kUsage, stderr);
    return 2;
}

// The caller picks Code: 2 for an unreadable key or password input, 1 for failures while running
// or starting.
int fail(const QString &Message, int Code)
{
    std::fprintf(stderr, "tavelo-service: %s\n", Message.toLocal8Bit().constData());
    return Code;
}

// The split is at the last colon, so "[::1]:17080" gives host "::1" once the brackets are
// stripped. A missing colon or an empty host is rejected (colon <= 0). Port 0 is accepted, and
// Port is written only on success. toUInt rejects an empty or non-numeric port.
bool parseListen(const QString &Text, QHostAddress &Address, quint16 &Port)
{
    const qsizetype colon = Text.lastIndexOf(u':');
    if (colon <= 0)
        return false;
    QString host = Text.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint port = Text.mid(colon + 1).toUInt(&ok);
    if (!ok || port > 65535 || !Address.setAddress(host))
        return false;
    Port = quint16(port);
    return true;
}

// As many descriptors as the system lets this process have: every connection takes one, and
// running out would leave the listening socket unable to take any client at all.
void raiseDescriptorLimit()
{
    // Nothing is done when the limits cannot be read or the soft limit already equals the hard
    // one. If raising the limit fails, the process only prints a warning and goes on.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        std::fprintf(stderr, "tavelo-service: impossibile alzare il limite dei file aperti\n");
}

// The first line of what was read, without its line break.
QString passwordLine(QByteArray Line)
{
    // Dropping '\n' and then '\r' handles both LF and CRLF endings. Any other blanks stay in the
    // password, and an empty line gives an empty string, which main rejects.
    if (Line.endsWith('\n'))
        Line.chop(1);
    if (Line.endsWith('\r'))
        Line.chop(1);
    return QString::fromUtf8(Line);
}

} // namespace

int main(int argc, char **argv)
{
    // What the service makes (database, documents, uploads) is for its own user only.
    ::umask(077);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    // Drops the program name so that only the options and the positional words remain.
    args.removeFirst();

    TServiceOptions options;
    QString keyFile;
    QStringList positional;
    int kind = atUtenteGenerico;
    // These flags record which mode's options appeared, so that mixing the two modes is rejected
    // after parsing, whatever the order of the arguments.
    bool isOperator = false, hasUserOptions = false, hasServeOptions = false;
    QString nickname, passwordFile;
    bool passwordStdin = false;

    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString a = args[i];
        // Takes the argument after the option and advances i past it. It returns false when the
        // option is the last word.
        const auto value = [&](QString &Out) {
            if (i + 1 >= args.size())
                return false;
            Out = args[++i];
            return true;
        };
        QString v;
        bool ok = true;
        // --help wins wherever it appears, even after invalid options that have not been reached
        // yet.
        if (a == u"--help" || a == u"-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == u"--data") {
            ok = value(options.DataDir) && !options.DataDir.isEmpty();
        } else if (a == u"--key-file") {
            ok = value(keyFile);
            hasServeOptions = true;
        } else if (a == u"--listen") {
            ok = value(v) && parseListen(v, options.Address, options.Port);
            hasServeOptions = true;
        } else if (a == u"--hub-listen") {
            ok = value(v) && parseListen(v, options.HubAddress, options.HubPort);
            hasServeOptions = true;
        } else if (a == u"--repeater-listen") {
            ok = value(v) && parseListen(v, options.RepeaterAddress, options.RepeaterPort);
            hasServeOptions = true;
        } else if (a == u"--media-listen") {
            ok = value(v) && parseListen(v, options.MediaAddress, options.MediaPort);
            hasServeOptions = true;
        } else if (a == u"--media-loss") {
            // A loss percentage outside 0 to 100 is rejected.
            ok = value(v) && TryStrToFloat(v, options.MediaRelay.LossPercent) && options.MediaRelay.LossPercent >= 0
                 && options.MediaRelay.LossPercent <= 100;
            hasServeOptions = true;
        } else if (a == u"--media-rate-kbit") {
            int kbit = 0;
            // The qint64 cast matters: the largest accepted value, 10000000 kbit, times 1000 is
            // 10^10 bits per second, which would overflow int.
            ok = value(v) && TryStrToInt(v, kbit) && kbit > 0 && kbit <= 10000000;
            options.MediaRelay.RateBitsPerSecond = qint64(kbit) * 1000;
            hasServeOptions = true;
        } else if (a == u"--direct-wrong-port") {
            options.HubLimits.WrongDirectPort = true;
            hasServeOptions = true;
        } else if (a == u"--min-version") {
            ok = value(v) && TryStrToFloat(v, options.MinVersion) && options.MinVersion >= 0;
            hasServeOptions = true;
        } else if (a == u"--lock-seconds") {
            // The value must be strictly above 120, so 120 itself is refused.
            ok = value(v) && TryStrToInt(v, options.LockSeconds) && options.LockSeconds > 120;
            hasServeOptions = true;
        } else if (a == u"--max-upload-mb") {
            int mb = 0;
            ok = value(v) && TryStrToInt(v, mb) && mb > 0;
            // The product is computed in qint64, so 4096 MB gives 4294967296 bytes without int
            // overflow.
            options.MaxUploadBytes = qint64(mb) * 1024 * 1024;
            hasServeOptions = true;
        } else if (a == u"--min-free-mb") {
            int mb = -1;
            // 0 is allowed here and means no space is kept free. The initial -1 is rejected if
            // parsing leaves it unchanged.
            ok = value(v) && TryStrToInt(v, mb) && mb >= 0;
            options.MinFreeBytes = qint64(mb) * 1024 * 1024;
            hasServeOptions = true;
        } else if (a == u"--idle-seconds") {
            ok = value(v) && TryStrToInt(v, options.IdleSeconds) && options.IdleSeconds > 0;
            hasServeOptions = true;
        } else if (a == u"--max-connections") {
            ok = value(v) && TryStrToInt(v, options.MaxConnections) && options.MaxConnections > 0;
            hasServeOptions = true;
        } else if (a == u"--log") {
            options.LogSessions = true;
            hasServeOptions = true;
        } else if (a == u"--bench-file") {
            ok = value(options.BenchFile) && !options.BenchFile.isEmpty();
            hasServeOptions = true;
        } else if (a == u"--kind") {
            // Bounded by the enum range from atNessuno to atUtenteEsterno, the same range the
            // usage text lists as 0 to 3.
            ok = value(v) && TryStrToInt(v, kind) && kind >= atNessuno && kind <= atUtenteEsterno;
            hasUserOptions = true;
        } else if (a == u"--operator") {
            isOperator = true;
            hasUserOptions = true;
        } else if (a == u"--password-stdin") {
            passwordStdin = true;
            hasUserOptions = true;
        } else if (a == u"--password-file") {
            ok = value(passwordFile) && !passwordFile.isEmpty();
            hasUserOptions = true;
        } else if (a == u"--nickname") {
            ok = value(nickname);
            hasUserOptions = true;
        } else if (a.startsWith(u"--")) {
            return usage(QStringLiteral("opzione sconosciuta %1").arg(a));
        } else {
            positional.append(a);
        }
        // ok is false both when the value is missing and when it fails its check, so one message
        // covers both cases.
        if (!ok)
            return usage(QStringLiteral("valore mancante o non valido per %1").arg(a));
    }

    // --data is required in both modes.
    if (options.DataDir.isEmpty())
        return usage(QStringLiteral("manca --data"));

    // ---- add-user ----
    if (!positional.isEmpty()) {
        if (positional[0] != u"add-user")
            return usage(QStringLiteral("comando sconosciuto %1").arg(positional[0]));
        // Exactly one password source must be given. For example, "add-user a@b pw
        // --password-stdin" counts 2 and is refused.
        const int sources = int(passwordStdin) + int(!passwordFile.isEmpty()) + int(positional.size() == 3);
        if (positional.size() < 2 || positional.size() > 3 || sources != 1)
            return usage(QStringLiteral("add-user vuole EMAIL e la password: --password-stdin, --password-file FILE o PASSWORD"));
        if (hasServeOptions)
            return usage(QStringLiteral("add-user non accetta le opzioni del servizio"));
        // The address is trimmed before it is checked. The error message echoes at most 254
        // characters of it.
        const QString email = positional[1].trimmed();
        if (!IsPlausibleEmail(email))
            return usage(QStringLiteral("\"%1\" non è un indirizzo e-mail valido").arg(email.left(254)));
        if (nickname.size() > kMaxNicknameLength)
            return usage(QStringLiteral("il nome visualizzato supera i %1 caratteri").arg(kMaxNicknameLength));
        QString password;
        if (positional.size() == 3) {
            password = positional[2];
        } else {
            QFile in;
            // The comma expression sets the file name and then opens the file, so both sources
            // share one QFile.
            const bool open = passwordStdin ? in.open(stdin, QIODevice::ReadOnly)
                                            : (in.setFileName(passwordFile), in.open(QIODevice::ReadOnly));
            if (!open)
                return fail(passwordStdin ? QStringLiteral("impossibile leggere la password dallo standard input")
                                          : QStringLiteral("impossibile leggere la password da \"%1\"").arg(passwordFile),
                            2);
            // Only the first line is used, and the read is capped at 64 * 1024 bytes.
            password = passwordLine(in.readLine(64 * 1024));
        }
        if (password.isEmpty())
            return usage(QStringLiteral("la password non può essere vuota"));
        // Exceptions from opening the database or adding the account become exit status 1.
        try {
            TServiceDb db;
            db.Open(options.DataDir, QStringLiteral("add-user"));
            db.AddAccount(email, password, TAuthType(kind), isOperator, nickname, options.PasswordIterations);
        } catch (const std::exception &e) {
            return fail(QString::fromUtf8(e.what()), 1);
        }
        std::printf("Account \"%s\" creato\n", email.toLocal8Bit().constData());
        return 0;
    }

    // ---- serve ----
    if (hasUserOptions)
        return usage(QStringLiteral("--kind, --operator, --nickname e le opzioni della password valgono solo con add-user"));
    // The serve mode cannot start without the integrity key.
    if (keyFile.isEmpty())
        return usage(QStringLiteral("manca --key-file"));
    QFile key(keyFile);
    if (!key.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("impossibile leggere il file della chiave \"%1\"").arg(keyFile), 2);
    // At most 1024 bytes are read and then trimmed, so a key file ending in a newline is still
    // accepted.
    options.IntegrityKey = QString::fromLatin1(key.read(1024)).trimmed();
    if (!IsValidIntegrityKey(options.IntegrityKey))
        return fail(QStringLiteral("il file della chiave deve contenere 32 cifre esadecimali maiuscole"), 2);

    // A key file readable by group or others only draws a warning; the service still starts.
    if (QFileInfo(keyFile).permissions() & (QFile::ReadGroup | QFile::ReadOther))
        std::fprintf(stderr,
                     "tavelo-service: attenzione: il file della chiave \"%s\" è leggibile da altri utenti; "
                     "renderlo privato con chmod 600\n",
                     keyFile.toLocal8Bit().constData());

    // One service per data folder. add-user takes no lock: SQLite lets it write beside a
    // running service (it waits for the service's writes), as ./run does.
    if (!QDir().mkpath(options.DataDir))
        return fail(QStringLiteral("Impossibile creare la cartella dei dati \"%1\"").arg(options.DataDir), 1);
    // The lock lives inside the data folder, which gives one lock per folder.
    const QString lockPath = QDir(options.DataDir).filePath(QStringLiteral("tavelo-service.lock"));
    QLockFile lock(lockPath);
    lock.setStaleLockTime(0); // stale only when its process is gone, however long it has run
    // On a disk that something else has filled, the reserve's room lets the service start: it
    // then reads on, and takes no file until there is room again.
    bool locked = lock.tryLock(0);
    bool reserveGiven = false;
    // The reserve is released only when locking failed for a reason other than another holder,
    // that is, when the lock file could not be written. reserveGiven records this so the release
    // is not repeated further down.
    if (!locked && lock.error() != QLockFile::LockFailedError && (reserveGiven = TDiskReserve::ReleaseIfFull(options.DataDir)))
        locked = lock.tryLock(0);
    if (!locked) {
        qint64 pid = 0;
        QString host, application;
        // held is true only when the lock is owned by someone and its owner's details could be
        // read.
        const bool held = lock.error() == QLockFile::LockFailedError && lock.getLockInfo(&pid, &host, &application);
        // A lock whose holder is gone is taken over; one that cannot be removed tells that the
        // folder cannot be written, not that a process long gone still uses it.
        const bool holderGone = held && host == QSysInfo::machineHostName() && pid > 0 && ::kill(pid_t(pid), 0) != 0
                                && errno == ESRCH;
        if (held && !holderGone)
            return fail(QStringLiteral("La cartella dei dati \"%1\" è già in uso da un altro servizio (processo %2)")
                            .arg(options.DataDir, QString::number(pid)),
                        1);
        // A stale lock is removed and taken once more. Any other failure is reported as a full
        // disk when DiskIsFull says so, and otherwise as a folder that cannot be written.
        if (!holderGone || !QFile::remove(lockPath) || !lock.tryLock(0))
            return fail(DiskIsFull(options.DataDir)
                            ? QStringLiteral("Impossibile avviare il servizio: %1").arg(DiskFullText(options.DataDir))
                            : QStringLiteral("Impossibile scrivere nella cartella dei dati \"%1\"").arg(options.DataDir),
                        1);
    }
    // Releasing the reserve once the lock is held gives the database room even when the lock
    // itself needed none.
    if (!reserveGiven)
        reserveGiven = TDiskReserve::ReleaseIfFull(options.DataDir); // for the database's own room

    // SIGTERM and SIGINT: the event loop ends, then the service stops listening, drops the
    // connections (an upload not received whole changes nothing) and closes the database.
    TQuitSignals quitSignals;
    // Without the signal handlers, a SIGTERM would end the process without closing the database,
    // so startup stops here instead.
    if (!quitSignals.Install())
        return fail(quitSignals.Error(), 1);
    QObject::connect(&quitSignals, &TQuitSignals::QuitRequested, &app, [&app] { app.quit(); });

    // The limit is raised before the service opens any socket.
    raiseDescriptorLimit();
    auto service = std::make_unique<TTaveloService>(options);
    QString error;
    if (!service->Start(error))
        return fail(error, 1);
    // The four lines come out in the order given in the file header, and the flush matters because
    // stdout is fully buffered when it is a pipe.
    std::printf("%s\n", service->Address().toLatin1().constData());
    std::printf("%s\n", service->HubAddress().toLatin1().constData());
    std::printf("%s\n", service->RepeaterAddress().toLatin1().constData());
    std::printf("%s\n", service->MediaAddress().toLatin1().constData());
    std::fflush(stdout);
    // A full disk does not stop the service; the warning only tells the operator that uploads will
    // be refused.
    if (reserveGiven || DiskIsFull(options.DataDir))
        std::fprintf(stderr,
                     "tavelo-service: attenzione: %s; finché il disco resta pieno si accede e si legge, ma i file "
                     "ricevuti sono rifiutati\n",
                     DiskFullText(options.DataDir).toLocal8Bit().constData());
    // The service is destroyed before the lock is released, so a second service cannot open the
    // folder while this one still has the database open. The "stopped" line is written only with
    // --log.
    const int code = app.exec();
    service.reset();
    lock.unlock();
    if (options.LogSessions)
        ServiceLogLine(QStringLiteral("stopped"));
    return code;
}
