// One command of a user's session against the stand-in service, for the two-user end-to-end
// test: what that user would do in a dialog of the program, done by a session of its own so
// that the test needs no knowledge of where the dialog's controls sit.
//
//   twousers_session --url URL --hub HOST:PORT --key-file FILE --user EMAIL --password TEXT
//                    share FOLDER READER | invite EMAIL ALIAS
//
// share: makes FOLDER in the user's space and shares it, for reading, with the contact READER
// (the permissions dialog's "Salva"). Prints "shared Tavelo:\USER\FOLDER\" and exits 0, or
// prints the reason on standard error and exits 1. Every message box is printed and answered
// with OK.
// invite: adds EMAIL to the user's contacts under ALIAS (the add-contact dialog's "OK"): the
// invitation goes to EMAIL. Prints "invited EMAIL" and exits 0, or fails as above. The settings it writes go to its own XDG folders (the caller gives them).
#include <QApplication>
#include <QFile>
#include <cstdio>
#include <memory>

#include "DMProgramma.h"
#include "DM_ClientTVLO.h"
#include "MessageBox.h"
#include "RegistryDefault.h"
#include "TVLHubClient.h"

namespace {

class TPrintedBoxes : public IMessageBoxPresenter
{
public:
    int ShowMessage(const QString &Text, const QString &Caption, unsigned) override
    {
        std::fprintf(stderr, "box %s: %s\n", qPrintable(Caption), qPrintable(Text));
        return IDOK;
    }
};

int Fail(const QString &Text)
{
    std::fprintf(stderr, "twousers_session: %s\n", qPrintable(Text));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    QString url, hub, keyFile, user, password;
    QStringList rest;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        const QString v = i + 1 < args.size() ? args[i + 1] : QString();
        if (a == QLatin1String("--url"))
            url = v, ++i;
        else if (a == QLatin1String("--hub"))
            hub = v, ++i;
        else if (a == QLatin1String("--key-file"))
            keyFile = v, ++i;
        else if (a == QLatin1String("--user"))
            user = v, ++i;
        else if (a == QLatin1String("--password"))
            password = v, ++i;
        else
            rest << a;
    }
    if (url.isEmpty() || hub.isEmpty() || keyFile.isEmpty() || user.isEmpty() || rest.size() != 3
        || (rest[0] != QLatin1String("share") && rest[0] != QLatin1String("invite"))) {
        std::fprintf(stderr, "usage: twousers_session --url URL --hub HOST:PORT --key-file FILE --user EMAIL "
                             "--password TEXT share FOLDER READER | invite EMAIL ALIAS\n");
        return 2;
    }

    QFile key(keyFile);
    if (!key.open(QIODevice::ReadOnly))
        return Fail(QStringLiteral("no key file"));
    RegWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("ChiaveIntegrita"),
                   QString::fromLatin1(key.readAll().trimmed()));
    const qsizetype colon = hub.lastIndexOf(QLatin1Char(':'));
    SetTVLHubAddress(hub.left(colon), quint16(hub.mid(colon + 1).toUInt()));
    TPrintedBoxes boxes;
    SetMessageBoxPresenter(&boxes);
    TSessionWindows &windows = SessionWindows();
    windows.ShowTermsAndAccept = [](const QString &) { return true; };
    windows.PlayRingSound = [](const QString &) {};

    auto prg = std::make_unique<TDMPrg>(nullptr);
    auto session = std::make_unique<TDMClientTVLO>(prg.get(), url, TDMPrg::ProgramAppInfo(), nullptr);
    if (!session->LogOn(user, password, false, QString()))
        return Fail(QStringLiteral("no log-on"));

    int result = 0;
    if (rest[0] == QLatin1String("invite")) {
        session->RefreshContacts();
        if (session->AddContact(rest[1], rest[2]))
            std::printf("invited %s\n", qPrintable(rest[1]));
        else
            result = Fail(QStringLiteral("%1 could not be invited").arg(rest[1]));
        session->LogOff();
        return result;
    }
    const QString folder = QStringLiteral("Tavelo:\\") + user + QLatin1Char('\\') + rest[1] + QLatin1Char('\\');
    TSharedInfo shared;
    InitSharedInfo(shared, folder);
    if (!session->MakeDirectory(folder.chopped(1))) {
        result = Fail(QStringLiteral("the folder could not be made"));
    } else if (!session->ExchangeSharing(shared, aiLoad)) {
        result = Fail(QStringLiteral("the folder's sharing could not be read"));
    } else {
        shared.IsShared = true;
        AddReadUser(shared, rest[2]);
        if (!session->ExchangeSharing(shared, aiSave))
            result = Fail(QStringLiteral("the folder could not be shared"));
        else if (!shared.Read.contains(rest[2], Qt::CaseInsensitive))
            result = Fail(QStringLiteral("the service did not give %1 the right to read").arg(rest[2]));
        else
            std::printf("shared %s\n", qPrintable(folder));
    }
    session->LogOff();
    session.reset();
    prg.reset();
    return result;
}
