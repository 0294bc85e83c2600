// The explorer of the shared space as the program shows it, for the end-to-end tests of drag
// and drop with another program: a real session against the stand-in service and the real
// explorer window, under the display it is given.
//
//   dragdrop_explorer --url URL --hub HOST:PORT --key-file FILE --user EMAIL --password TEXT
//                     --document FILE --status FILE --quit-file FILE
//
// It logs on, makes the folder "Prove" in the user's space, sends the document FILE into it,
// keeps what the service then holds of it (downloaded again) at STATUS.d/NAME.held, and shows
// the explorer at that folder in the top-left corner of the screen, active, with the document
// current. Lines appended to the status file:
//   "row X Y"      where the document's row is on the screen (press there to drag it),
//   "panel X Y"    a free place of the file panel (drop there),
//   "ready",
//   "dragging"     when a drag out of the explorer has begun (it comes over the explorer's own
//                  file panel first),
//   "over"         when a drag first comes over the file panel,
//   "listed NAME"  for each document that appears in the folder afterwards, once its content
//                  as the service holds it is at STATUS.d/NAME,
//   "box CAPTION: TEXT" for each message box (answered with OK, never shown).
// It ends like the program, returning from its main block, once the quit file exists.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QDragMoveEvent>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <cstdio>
#include <memory>

#include "DMProgramma.h"
#include "DM_ClientTVLO.h"
#include "MessageBox.h"
#include "RegistryDefault.h"
#include "TVLHubClient.h"
#include "WExplorerTVLO.h"

namespace {

QString StatusFile;

void Status(const QString &Line)
{
    QFile f(StatusFile);
    if (f.open(QIODevice::Append))
        f.write(Line.toUtf8() + '\n');
}

int Fail(const QString &Text)
{
    std::fprintf(stderr, "dragdrop_explorer: %s\n", qPrintable(Text));
    Status(QStringLiteral("failed ") + Text);
    return 1;
}

// Nothing may wait for a click: each box is told in the status file and answered with OK.
class TStatusBoxes : public IMessageBoxPresenter
{
public:
    int ShowMessage(const QString &Text, const QString &Caption, unsigned) override
    {
        QString text = Text;
        text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
        Status(QStringLiteral("box %1: %2").arg(Caption, text));
        return IDOK;
    }
};

// Tells once when a drag comes over the file panel, after the panel's own handling, and once
// when a drag of the explorer's own comes over it.
class TOverWatch : public QObject
{
public:
    explicit TOverWatch(QPointer<TWinExplorerTVLO> &W) : FW(W) {}

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override
    {
        if (Event->type() != QEvent::DragMove || !FW || !Watched->isWidgetType()
            || (Watched != FW->PnlFile && !FW->PnlFile->isAncestorOf(static_cast<QWidget *>(Watched))))
            return false;
        if (!FToldOwn && static_cast<QDragMoveEvent *>(Event)->source()) {
            FToldOwn = true;
            QTimer::singleShot(0, this, [] { Status(QStringLiteral("dragging")); });
        }
        if (!FTold) {
            FTold = true;
            QTimer::singleShot(0, this, [] { Status(QStringLiteral("over")); });
        }
        return false;
    }

private:
    QPointer<TWinExplorerTVLO> &FW;
    bool FTold = false, FToldOwn = false;
};

QStringList ListedNames(const TWinExplorerTVLO &W)
{
    QStringList names;
    for (int i = 0; i < W.TblFile.RecordCount(); ++i)
        names << W.TblFile.Row(i).FileName;
    return names;
}

// What the service holds of a document, through the session, at Local.
bool Fetch(TDMClientTVLO &Session, const QString &Remote, const QString &Local)
{
    TFileProperties props;
    InitFileProperties(props, QString());
    if (!Session.DownloadFile(Remote, Local, props))
        return false;
    Session.UnlockFile(Remote, true);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);

    QString url, hub, keyFile, user, password, document, quitFile;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i + 1 < args.size(); i += 2) {
        const QString &a = args[i], &v = args[i + 1];
        if (a == QLatin1String("--url"))
            url = v;
        else if (a == QLatin1String("--hub"))
            hub = v;
        else if (a == QLatin1String("--key-file"))
            keyFile = v;
        else if (a == QLatin1String("--user"))
            user = v;
        else if (a == QLatin1String("--password"))
            password = v;
        else if (a == QLatin1String("--document"))
            document = v;
        else if (a == QLatin1String("--status"))
            StatusFile = v;
        else if (a == QLatin1String("--quit-file"))
            quitFile = v;
    }
    if (url.isEmpty() || hub.isEmpty() || keyFile.isEmpty() || user.isEmpty() || document.isEmpty()
        || StatusFile.isEmpty() || quitFile.isEmpty() || args.size() % 2) {
        std::fprintf(stderr, "usage: dragdrop_explorer --url URL --hub HOST:PORT --key-file FILE --user EMAIL "
                             "--password TEXT --document FILE --status FILE --quit-file FILE\n");
        return 2;
    }
    const QString checkDir = StatusFile + QStringLiteral(".d");
    QDir().mkpath(checkDir);

    // The connection settings, as the program reads them.
    QFile key(keyFile);
    if (!key.open(QIODevice::ReadOnly))
        return Fail(QStringLiteral("no key file"));
    RegWriteString(HKEY_CURRENT_USER, KeyTaveloVersion, QStringLiteral("ChiaveIntegrita"),
                   QString::fromLatin1(key.readAll().trimmed()));
    const qsizetype colon = hub.lastIndexOf(QLatin1Char(':'));
    SetTVLHubAddress(hub.left(colon), quint16(hub.mid(colon + 1).toUInt()));
    TStatusBoxes boxes;
    SetMessageBoxPresenter(&boxes);
    TSessionWindows &windows = SessionWindows();
    windows.ShowTermsAndAccept = [](const QString &) { return true; };
    windows.PlayRingSound = [](const QString &) {};

    auto prg = std::make_unique<TDMPrg>(nullptr);
    auto session = std::make_unique<TDMClientTVLO>(prg.get(), url, TDMPrg::ProgramAppInfo(), nullptr);
    if (!session->LogOn(user, password, false, QString()))
        return Fail(QStringLiteral("no log-on"));

    const QString folder = QStringLiteral("Tavelo:\\") + user + QStringLiteral("\\Prove\\");
    const QString name = QFileInfo(document).fileName();
    if (!session->MakeDirectory(folder.chopped(1)))
        return Fail(QStringLiteral("no folder"));
    if (!session->UploadFile(folder + name, document, TipoFileOther, QString()))
        return Fail(QStringLiteral("the document was not sent"));
    if (!Fetch(*session, folder + name, checkDir + QLatin1Char('/') + name + QStringLiteral(".held")))
        return Fail(QStringLiteral("the document cannot be read back"));

    QPointer<TWinExplorerTVLO> w = TWinExplorerTVLO::CreateExplorer(session.get(), emExplorer, folder);
    w->show();
    w->move(0, 0);
    w->resize(800, 560);
    w->activateWindow();
    TOverWatch over(w);
    app.installEventFilter(&over);
    QSet<QString> known;
    bool ready = false;

    auto *tick = new QTimer(&app);
    QObject::connect(tick, &QTimer::timeout, &app, [&] {
        if (QFileInfo::exists(quitFile)) {
            tick->stop();
            app.quit();
            return;
        }
        // Only at the top of the loop, as a person's next action would come: never inside the
        // explorer's own waits.
        if (!w || QThread::currentThread()->loopLevel() > 1)
            return;
        if (!ready) {
            if (!w->isActiveWindow() || w->pos() != QPoint(0, 0) || !w->TblFile.Active())
                return;
            if (!w->TblFile.Locate([&](const TExplorerRow &R) { return R.FileName == name; }))
                return;
            const QModelIndex current = w->DBTvFile->currentIndex();
            if (!current.isValid())
                return;
            QWidget *view = w->DBTvFile->viewport();
            const QRect row = w->DBTvFile->visualRect(current);
            const QPoint press = view->mapToGlobal(QPoint(row.left() + 30, row.center().y()));
            const QPoint drop = view->mapToGlobal(QPoint(view->width() / 2, view->height() - 30));
            for (const QString &n : ListedNames(*w))
                known.insert(n);
            Status(QStringLiteral("row %1 %2").arg(press.x()).arg(press.y()));
            Status(QStringLiteral("panel %1 %2").arg(drop.x()).arg(drop.y()));
            Status(QStringLiteral("ready"));
            ready = true;
            return;
        }
        for (const QString &n : ListedNames(*w)) {
            if (known.contains(n))
                continue;
            known.insert(n);
            if (Fetch(*session, w->CurrentPath + n, checkDir + QLatin1Char('/') + n))
                Status(QStringLiteral("listed ") + n);
            else
                Status(QStringLiteral("unreadable ") + n);
        }
    });
    tick->start(100);

    const int result = app.exec();
    delete w;
    session->LogOff();
    session.reset();
    prg.reset();
    return result;
}
