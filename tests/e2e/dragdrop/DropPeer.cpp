// Another desktop program, for the end-to-end tests of drag and drop with the explorer.
//
//   dragdrop_peer --at X,Y [--receive FILE] [--send FILE]
//
// Its window (300 x 300 at X,Y) takes dropped file lists (text/uri-list): at each drop it reads
// the first local file's bytes and puts them at FILE of --receive (written beside it, then
// renamed). A left press and a move on it drag the file of --send out of it, as a file list.
// On standard output: "window CX CY" (the centre of its window on the screen) once it is
// shown, "received PATH" after each copied drop, "refused WHY" for a drop it could not copy,
// "over" when a drag it takes first comes over it (once the answer that it takes it has gone
// to the drag's source), "dragging" when a drag out of it begins, "accepted" when a target first
// takes that drag, "sent ACTION" after each drag out (the action the target took, 0 for none).
#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <QWindow>
#include <cstdio>

namespace {

void Say(const QString &Line)
{
    std::fprintf(stdout, "%s\n", Line.toLocal8Bit().constData());
    std::fflush(stdout);
}

class TPeerWindow : public QWidget
{
public:
    TPeerWindow(const QString &Receive, const QString &Send) : FReceive(Receive), FSend(Send)
    {
        setWindowTitle(QStringLiteral("dragdrop peer"));
        setAcceptDrops(!Receive.isEmpty());
        // Showing it must not take the focus from the explorer: no window manager runs.
        setAttribute(Qt::WA_ShowWithoutActivating);
        setFixedSize(300, 300);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), FSend.isEmpty() ? QColor(40, 90, 160) : QColor(160, 90, 40));
    }

    void dragEnterEvent(QDragEnterEvent *Event) override { Over(Event); }
    void dragMoveEvent(QDragMoveEvent *Event) override { Over(Event); }
    void dragLeaveEvent(QDragLeaveEvent *) override { FOverTold = false; }

    // Only the list's formats are looked at during the drag: the data is asked for at the drop.
    void Over(QDragMoveEvent *Event)
    {
        if (!Event->mimeData()->hasUrls())
            return;
        Event->setDropAction(Qt::CopyAction);
        Event->accept();
        // Told from the loop, after the window system's drag has sent the source its answer.
        if (!FOverTold)
            QTimer::singleShot(0, this, [] { Say(QStringLiteral("over")); });
        FOverTold = true;
    }

    void dropEvent(QDropEvent *Event) override
    {
        FOverTold = false;
        const QList<QUrl> urls = Event->mimeData()->urls();
        if (urls.isEmpty() || !urls.first().isLocalFile()) {
            Say(QStringLiteral("refused no local file in \"%1\"")
                    .arg(QString::fromUtf8(Event->mimeData()->data(QStringLiteral("text/uri-list")))));
            Event->ignore();
            return;
        }
        const QString path = urls.first().toLocalFile();
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly)) {
            Say(QStringLiteral("refused cannot read %1").arg(path));
            Event->ignore();
            return;
        }
        QSaveFile out(FReceive);
        if (!out.open(QIODevice::WriteOnly) || out.write(in.readAll()) < 0 || !out.commit()) {
            Say(QStringLiteral("refused cannot write %1").arg(FReceive));
            Event->ignore();
            return;
        }
        Event->setDropAction(Qt::CopyAction);
        Event->accept();
        Say(QStringLiteral("received %1").arg(path));
    }

    void mousePressEvent(QMouseEvent *Event) override
    {
        if (Event->button() == Qt::LeftButton) {
            FPressed = true;
            FPressPos = Event->position().toPoint();
        }
    }

    void mouseReleaseEvent(QMouseEvent *) override { FPressed = false; }

    void mouseMoveEvent(QMouseEvent *Event) override
    {
        if (!FPressed || FSend.isEmpty()
            || (Event->position().toPoint() - FPressPos).manhattanLength() < QApplication::startDragDistance())
            return;
        FPressed = false;
        auto *data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(FSend)});
        auto *drag = new QDrag(this);
        drag->setMimeData(data);
        // The target under the pointer takes the drag: its answer has come back.
        bool accepted = false;
        connect(drag, &QDrag::actionChanged, this, [&accepted](Qt::DropAction Action) {
            if (Action != Qt::IgnoreAction && !accepted)
                Say(QStringLiteral("accepted"));
            accepted = accepted || Action != Qt::IgnoreAction;
        });
        Say(QStringLiteral("dragging"));
        const Qt::DropAction action = drag->exec(Qt::CopyAction);
        Say(QStringLiteral("sent %1").arg(int(action)));
    }

private:
    QString FReceive, FSend;
    bool FPressed = false;
    bool FOverTold = false;
    QPoint FPressPos;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QString receive, send;
    QPoint at(860, 80);
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--receive")) {
            receive = args[i + 1];
        } else if (args[i] == QLatin1String("--send")) {
            send = args[i + 1];
        } else if (args[i] == QLatin1String("--at")) {
            const QStringList xy = args[i + 1].split(QLatin1Char(','));
            if (xy.size() == 2)
                at = QPoint(xy[0].toInt(), xy[1].toInt());
        } else {
            std::fprintf(stderr, "dragdrop_peer: unknown argument %s\n", qPrintable(args[i]));
            return 2;
        }
    }
    if (args.size() % 2) {
        std::fprintf(stderr, "usage: dragdrop_peer --at X,Y [--receive FILE] [--send FILE]\n");
        return 2;
    }
    TPeerWindow window(receive, send);
    window.move(at);
    window.show();
    // Told once the window is on the screen where it was put.
    auto *poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [&window, poll, at] {
        if (!window.isVisible() || window.pos() != at || !window.windowHandle() || !window.windowHandle()->isExposed())
            return;
        poll->stop();
        const QPoint centre = window.mapToGlobal(window.rect().center());
        Say(QStringLiteral("window %1 %2").arg(centre.x()).arg(centre.y()));
    });
    poll->start(50);
    return app.exec();
}
