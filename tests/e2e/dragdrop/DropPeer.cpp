// Another desktop program, for the end-to-end tests of drag and drop with the explorer.
//
//   dragdrop_peer --at X,Y [--receive FILE] [--send FILE]
//   dragdrop_peer --ask-ahead SELECTION
//
// Its window (300 x 300 at X,Y) takes dropped file lists (text/uri-list): at each drop it reads
// the first local file's bytes and puts them at FILE of --receive (written beside it, then
// renamed). A left press and a move on it drag the file of --send out of it, as a file list.
// On standard output: "window CX CY" (the centre of its window on the screen) once it is
// shown, "received PATH" after each copied drop, "refused WHY" for a drop it could not copy,
// "over" when a drag it takes first comes over it (once the answer that it takes it has gone
// to the drag's source), "dragging" when a drag out of it begins, "accepted" when a target first
// takes that drag, "sent ACTION" after each drag out (the action the target took, 0 for none).
//
// With --ask-ahead it shows nothing: it asks the owner of the selection (such as XdndSelection)
// for its formats with a time an hour ahead of the X server's, as a careless program may, then
// owns the selection itself for a moment, as another program's drag does, says "asked ahead"
// and ends (the selection is then nobody's).
#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFile>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QSaveFile>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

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

xcb_atom_t Intern(xcb_connection_t *C, const char *Name)
{
    xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(C, xcb_intern_atom(C, 0, uint16_t(std::strlen(Name)), Name), nullptr);
    const xcb_atom_t atom = r ? r->atom : XCB_ATOM_NONE;
    std::free(r);
    return atom;
}

// The next event of that type within 5 s; null when none.
xcb_generic_event_t *WaitFor(xcb_connection_t *C, uint8_t Type)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        while (xcb_generic_event_t *e = xcb_poll_for_event(C)) {
            if ((e->response_type & ~0x80) == Type)
                return e;
            std::free(e);
        }
        QThread::msleep(10);
    }
    return nullptr;
}

int AskAhead(const char *Selection)
{
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    // The server's time now: the stamp of a change of one of our own properties.
    const xcb_atom_t property = Intern(c, "DRAGDROP_PEER_TIME");
    const auto serverTime = [&]() -> xcb_timestamp_t {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(c);
        auto *changed = reinterpret_cast<xcb_property_notify_event_t *>(WaitFor(c, XCB_PROPERTY_NOTIFY));
        const xcb_timestamp_t time = changed ? changed->time : XCB_CURRENT_TIME;
        std::free(changed);
        return time;
    };
    const xcb_timestamp_t now = serverTime();
    if (now == XCB_CURRENT_TIME)
        return 1;
    const xcb_atom_t selection = Intern(c, Selection);
    xcb_convert_selection(c, w, selection, Intern(c, "TARGETS"), Intern(c, "DRAGDROP_PEER_DATA"), now + 3600000);
    xcb_flush(c);
    std::free(WaitFor(c, XCB_SELECTION_NOTIFY));
    xcb_set_selection_owner(c, w, selection, serverTime());
    xcb_get_selection_owner_reply_t *owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool owned = owner && owner->owner == w;
    std::free(owner);
    if (!owned)
        return 1;
    Say(QStringLiteral("asked ahead"));
    xcb_disconnect(c);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--ask-ahead") == 0)
        return AskAhead(argv[2]);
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
