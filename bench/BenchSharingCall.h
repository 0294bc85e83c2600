// The set-up of the benchmarks that send bytes through the repeater or the media relay: the
// stand-in service on a thread of its own over a temporary data folder, and two users of its hub
// in an answered call, in which the first may have placed a sharing call.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>

#include "ServiceDb.h"
#include "TVLHubClient.h"
#include "TaveloService.h"
#include "TipiTVLO.h"

// The library's events as they come, taken by number.
struct TBenchSink : ITVLEventSink
{
    QList<std::pair<int, QVariantList>> Events;
    void Deliver(int EventId, const QVariantList &Args) override { Events.append({EventId, Args}); }
    std::optional<QVariantList> Take(int EventId)
    {
        QDeadlineTimer deadline(5000);
        while (!deadline.hasExpired()) {
            for (qsizetype i = 0; i < Events.size(); ++i)
                if (Events[i].first == EventId)
                    return Events.takeAt(i).second;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return std::nullopt;
    }
};

// The stand-in service on a thread of its own over a temporary data folder, and two users of
// its hub, Anna and Bruno, in an answered call that Anna placed.
struct TBenchAnsweredCall
{
    QTemporaryDir Data;
    std::unique_ptr<TServiceThread> Service;
    TTVLHubClient A, B;
    TBenchSink SinkA, SinkB;
    qint64 Bruno = 0;
    QString CallerRecord, CalleeRecord; // the call's record as each party got it
    QString Error;

    // Options, when given, changes the service's options before it starts.
    bool Start(const std::function<void(TServiceOptions &)> &Options = {})
    {
        const QString key = QStringLiteral("00112233445566778899AABBCCDDEEFF");
        SetIntegrityKey(key);
        TServiceOptions options;
        options.DataDir = Data.path();
        options.IntegrityKey = key;
        options.Port = options.HubPort = options.RepeaterPort = options.MediaPort = 0;
        options.PasswordIterations = 1000;
        if (Options)
            Options(options);
        try {
            TServiceDb db;
            db.Open(Data.path(), QStringLiteral("bench-setup"));
            db.AddAccount(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), atUtenteGenerico, false, QString(), 1000);
            Bruno = db.AddAccount(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), atUtenteGenerico, false,
                                  QString(), 1000)
                        .Id;
        } catch (const std::exception &e) {
            Error = QString::fromUtf8(e.what());
            return false;
        }
        Service = std::make_unique<TServiceThread>(options);
        if (!Service->StartService(&Error))
            return false;
        SetTVLHubAddress(QStringLiteral("127.0.0.1"), Service->HubPort());
        A.Advise(&SinkA);
        B.Advise(&SinkB);
        QString rec;
        if (!A.Login(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), 1, 0, rec)
            || !B.Login(QStringLiteral("bruno@example.it"), QStringLiteral("pw-bruno"), 1, 0, rec)
            || !A.NewCall(int(Bruno), 0, QString(), CallerRecord)) {
            Error = QStringLiteral("the hub refused the log-on or the call");
            return false;
        }
        const auto ring = SinkB.Take(9);
        if (!ring || ring->size() < 5 || !B.AnswerCall((*ring)[1].toInt(), 1, QString(), rec)) {
            Error = QStringLiteral("the call was not answered");
            return false;
        }
        CalleeRecord = ring->at(4).toString();
        return true;
    }
};

// The same, and a sharing call placed by Anna in it.
struct TBenchSharingCall : TBenchAnsweredCall
{
    QString Record;       // the sharing call's record, as the caller (the sharer) got it
    QString ViewerRecord; // and as the other party (the viewer) got it

    bool Start(const std::optional<TRepeaterTimeouts> &Timeouts = std::nullopt)
    {
        if (!TBenchAnsweredCall::Start([&](TServiceOptions &O) {
                if (Timeouts)
                    O.RepeaterTimeouts = *Timeouts;
            }))
            return false;
        if (!A.NewCall(int(Bruno), 1, QString(), Record)) {
            Error = QStringLiteral("no sharing call");
            return false;
        }
        const auto sharing = SinkB.Take(9);
        if (!sharing || sharing->size() < 5) {
            Error = QStringLiteral("the viewer was not told of the sharing call");
            return false;
        }
        ViewerRecord = sharing->at(4).toString();
        return true;
    }

    // An attribute of the sharing call's record, the sharer's or the viewer's.
    QString Field(const char *Name, bool Viewer = false) const
    {
        return QRegularExpression(QStringLiteral("%1=\"([^\"]*)\"").arg(QLatin1String(Name)))
            .match(Viewer ? ViewerRecord : Record)
            .captured(1);
    }
};
