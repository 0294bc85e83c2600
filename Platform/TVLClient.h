// The media and presence library as the client sees it: the operations the client calls and
// the library's ten events, delivered on the GUI thread by event number with their arguments.
// A failing call raises Exception, as the library's failed calls do.
#pragma once

#include <QString>
#include <QVariantList>
#include <functional>
#include <memory>

// Receives the library's events (numbers 1 to 10) with their arguments in declared order.
class ITVLEventSink
{
public:
    virtual ~ITVLEventSink() = default;
    virtual void Deliver(int EventId, const QVariantList &Args) = 0;
};

class ITVLClient
{
public:
    virtual ~ITVLClient() = default;

    virtual bool Login(const QString &UserName, const QString &Password, int Status, int Reserved,
                       QString &UserRecord) = 0;
    virtual bool Logout() = 0;
    virtual bool UpdateStatus(int Status) = 0;
    virtual bool UpdateData(const QString &Nickname, const QString &PublicDescription) = 0;
    virtual bool SendMessage(int Target, int Kind, const QString &Text, QString &Reply) = 0;
    virtual bool NewCall(int UserId, int Kind, const QString &Data, QString &CallRecord) = 0;
    virtual bool InviteUser(int UserId, int Reserved, const QString &Email, QString &Reply) = 0;
    virtual bool AnswerCall(int CallId, int Answer, const QString &Data, QString &Reply) = 0;
    virtual bool RemoveUser(int UserId, int Reserved, int Action, const QString &Email, QString &Reply) = 0;
    virtual bool GetUserInfoByName(const QString &Name, QString &UserRecord) = 0;
    virtual bool GetUserInfoById(int UserId, QString &UserRecord) = 0;
    virtual bool GetContactsPart2(int Reserved, QString &Fragment) = 0;
    virtual bool GetContactsPart1(int Reserved, QString &Fragment) = 0;

    // The event connection. Events reach the sink on the GUI thread, never inside a call of
    // this interface (those that arrive during a call are delivered after it returns).
    // False when the library offers no events.
    virtual bool Advise(ITVLEventSink *Sink) = 0;
    virtual void Unadvise() = 0;
};

// Creates the library's object: the stand-in library by default; tests install a fake.
using TTVLClientFactory = std::function<std::unique_ptr<ITVLClient>()>;
void SetTVLClientFactory(TTVLClientFactory Factory);
std::unique_ptr<ITVLClient> CreateTVLClient();
