// A scriptable stand-in for the media library: each operation's result and out text are set
// by name, an operation can be made to raise, every call is recorded with its arguments, and
// events are fired by hand through the sink the wrapper advised.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <vector>

#include "SysText.h"
#include "TVLClient.h"

struct TFakeTVLCall
{
    QString Method;
    QVariantList Args;  // in the interface's order, out texts left out
};

class FakeTVLClient : public ITVLClient
{
public:
    struct TScript
    {
        bool Result = true;
        QString Out;
        QString Raise;  // when not empty, the call raises Exception with this text
    };

    // By method name ("Login", "AnswerCall", ...); a method without a script returns true
    // with an empty out text.
    QHash<QString, TScript> Scripts;
    std::vector<TFakeTVLCall> Calls;
    // Sees every call as it is made, after it is recorded.
    std::function<void(const TFakeTVLCall &)> Observer;
    bool AdviseResult = true;
    ITVLEventSink *Sink = nullptr;

    void Script(const QString &Method, bool Result, const QString &Out = QString())
    {
        Scripts[Method] = TScript{Result, Out, QString()};
    }
    void ScriptRaise(const QString &Method, const QString &Text) { Scripts[Method] = TScript{false, QString(), Text}; }

    // Fires one event through the advised sink; nothing when none is advised.
    void Fire(int EventId, const QVariantList &Args)
    {
        if (Sink)
            Sink->Deliver(EventId, Args);
    }

    QStringList Methods() const
    {
        QStringList names;
        for (const auto &c : Calls)
            names << c.Method;
        return names;
    }
    // The calls, each as "Method(arg,arg,...)".
    QStringList Trace() const
    {
        QStringList lines;
        for (const auto &c : Calls) {
            QStringList args;
            for (const auto &a : c.Args)
                args << a.toString();
            lines << c.Method + "(" + args.join(',') + ")";
        }
        return lines;
    }

    bool Login(const QString &UserName, const QString &Password, int Status, int Reserved, QString &UserRecord) override
    {
        return Run("Login", {UserName, Password, Status, Reserved}, UserRecord);
    }
    bool Logout() override { return Run("Logout", {}); }
    bool UpdateStatus(int Status) override { return Run("UpdateStatus", {Status}); }
    bool UpdateData(const QString &Nickname, const QString &PublicDescription) override
    {
        return Run("UpdateData", {Nickname, PublicDescription});
    }
    bool SendMessage(int Target, int Kind, const QString &Text, QString &Reply) override
    {
        return Run("SendMessage", {Target, Kind, Text}, Reply);
    }
    bool NewCall(int UserId, int Kind, const QString &Data, QString &CallRecord) override
    {
        return Run("NewCall", {UserId, Kind, Data}, CallRecord);
    }
    bool InviteUser(int UserId, int Reserved, const QString &Email, QString &Reply) override
    {
        return Run("InviteUser", {UserId, Reserved, Email}, Reply);
    }
    bool AnswerCall(int CallId, int Answer, const QString &Data, QString &Reply) override
    {
        return Run("AnswerCall", {CallId, Answer, Data}, Reply);
    }
    bool RemoveUser(int UserId, int Reserved, int Action, const QString &Email, QString &Reply) override
    {
        return Run("RemoveUser", {UserId, Reserved, Action, Email}, Reply);
    }
    bool GetUserInfoByName(const QString &Name, QString &UserRecord) override
    {
        return Run("GetUserInfoByName", {Name}, UserRecord);
    }
    bool GetUserInfoById(int UserId, QString &UserRecord) override
    {
        return Run("GetUserInfoById", {UserId}, UserRecord);
    }
    bool GetContactsPart2(int Reserved, QString &Fragment) override
    {
        return Run("GetContactsPart2", {Reserved}, Fragment);
    }
    bool GetContactsPart1(int Reserved, QString &Fragment) override
    {
        return Run("GetContactsPart1", {Reserved}, Fragment);
    }

    bool Advise(ITVLEventSink *NewSink) override
    {
        Calls.push_back({"Advise", {}});
        if (!AdviseResult)
            return false;
        Sink = NewSink;
        return true;
    }
    void Unadvise() override
    {
        Calls.push_back({"Unadvise", {}});
        Sink = nullptr;
    }

private:
    bool Run(const QString &Method, const QVariantList &Args, QString &Out)
    {
        Calls.push_back({Method, Args});
        if (Observer)
            Observer(Calls.back());
        const TScript s = Scripts.value(Method);
        if (!s.Raise.isEmpty())
            throw Exception(s.Raise);
        // Like the library, the out text is written whatever the result.
        Out = s.Out;
        return s.Result;
    }
    bool Run(const QString &Method, const QVariantList &Args)
    {
        QString ignored;
        return Run(Method, Args, ignored);
    }
};
