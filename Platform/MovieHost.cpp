#include "MovieHost.h"

#include <QChildEvent>
#include <QFileInfo>
#include <QHash>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QtGlobal>

namespace {

QHash<QString, TMovieFactory> &Movies()
{
    static QHash<QString, TMovieFactory> movies;
    return movies;
}

QString MovieKey(const QString &FileName)
{
    // Lower-casing makes lookups ignore case: "Call.SWF" and "call.swf" name the same entry.
    return FileName.toLower();
}

class TDefaultMovieHostFactory final : public IMovieHostFactory
{
public:
    TShockwaveFlash *CreateFlash(QWidget *Parent) override { return new TShockwaveFlash(Parent); }
};

IMovieHostFactory *g_factory = nullptr;

} // namespace

// ---- registry of stand-in movies ----

void RegisterMovie(const QString &FileName, TMovieFactory Factory)
{
    // An empty std::function removes the entry; a second registration under the same name replaces
    // the first.
    if (Factory)
        Movies().insert(MovieKey(FileName), std::move(Factory));
    else
        Movies().remove(MovieKey(FileName));
}

bool IsMovieRegistered(const QString &FileName)
{
    return Movies().contains(MovieKey(FileName));
}

// ---- the stand-in movie ----

TMovie::TMovie(QWidget *Parent) : QWidget(Parent)
{
}

void TMovie::Start()
{
}

void TMovie::FSCommand(const QString &Command, const QString &Args)
{
    // Copied into a guarded pointer before the queued call, so that a host destroyed meanwhile
    // reads as null inside the lambda.
    const QPointer<TShockwaveFlash> host = FHost;
    if (!host)
        return;
    const QPointer<TMovie> self(this);
    // Queued even on the host's own thread, so the signal is emitted after FSCommand returns and
    // never inside the movie's own call. The check inside drops a call from a movie that was
    // deleted or replaced meanwhile.
    QMetaObject::invokeMethod(
        host.data(),
        [host, self, Command, Args] {
            // A movie that was replaced meanwhile no longer speaks for the host.
            if (host && self && host->FMovieObject == self)
                emit host->OnFSCommand(Command, Args);
        },
        Qt::QueuedConnection);
}

void TMovie::ExternalCall(const QString &Request)
{
    const QPointer<TShockwaveFlash> host = FHost;
    if (!host)
        return;
    const QPointer<TMovie> self(this);
    QMetaObject::invokeMethod(
        host.data(),
        [host, self, Request] {
            if (host && self && host->FMovieObject == self)
                emit host->OnFlashCall(Request);
        },
        Qt::QueuedConnection);
}

// ---- the host ----

TShockwaveFlash::TShockwaveFlash(QWidget *Parent) : QWidget(Parent)
{
    setContextMenuPolicy(Qt::PreventContextMenu);
}

TShockwaveFlash::~TShockwaveFlash() = default;

int TShockwaveFlash::FlashVersion() const
{
    return MovieHostVersion;
}

void TShockwaveFlash::EndMovie()
{
    // The pointer is cleared before the movie is touched, so notifications it has already queued
    // fail the FMovieObject check.
    TMovie *movie = FMovieObject.data();
    FMovieObject = nullptr;
    if (!movie)
        return;
    movie->FHost = nullptr;
    movie->hide();
    // Inside a call into the movie (a request that makes its window load another movie) the
    // movie goes once control is back in the event loop.
    if (FCallDepth > 0)
        movie->deleteLater();
    else
        delete movie;
}

void TShockwaveFlash::setMovie(const QString &Path)
{
    // Ending the old movie first means a failed load leaves no movie running, with only the new
    // path stored.
    EndMovie();
    FMovie = Path;
    if (Path.isEmpty())
        return;

    const QString fileName = QFileInfo(Path).fileName();
    const auto it = Movies().constFind(MovieKey(fileName));
    TMovie *movie = nullptr;
    if (it != Movies().constEnd()) {
        try {
            movie = (*it)();
        } catch (...) {
            movie = nullptr;
        }
    }
    if (!movie) {
        qWarning("Movie host: no movie \"%s\" to run (%s); it will not start and its requests are dropped",
                 qUtf8Printable(fileName), qUtf8Printable(Path));
        return;
    }

    movie->FHost = this;
    movie->setParent(this);
    movie->setGeometry(rect());
    // Filters go on the whole widget tree before it is shown, so even its first right or middle
    // click is taken over.
    WatchTree(movie);
    FMovieObject = movie;
    movie->show();
    // While Start runs, an EndMovie it triggers defers the deletion to the event loop instead of
    // deleting the movie under its own call.
    ++FCallDepth;
    try {
        movie->Start();
    } catch (...) {
        qWarning("Movie host: the movie \"%s\" failed to start", qUtf8Printable(fileName));
    }
    --FCallDepth;
}

bool TShockwaveFlash::ParseInvoke(const QString &Request, QString &Name, QStringList &Args)
{
    return ParseMovieInvoke(Request, Name, Args);
}

QString TShockwaveFlash::CallFunction(const QString &Request)
{
    QString name;
    QStringList args;
    if (!ParseInvoke(Request, name, args)) {
        qWarning("Movie host: request dropped, it is no invoke text");
        return QString();
    }
    // Guarded, because Invoke may end or replace the movie (through setMovie) while it runs.
    const QPointer<TMovie> movie = FMovieObject;
    if (!movie)
        return QString();
    QString answer;
    bool failed = false;
    const QPointer<TShockwaveFlash> self(this);
    ++FCallDepth;
    try {
        answer = movie->Invoke(name, args);
    } catch (...) {
        qWarning("Movie host: the movie failed on the request \"%s\"", qUtf8Printable(name));
        failed = true;
    }
    // Invoke may destroy the host itself; then no member may be touched, FCallDepth included.
    if (!self)
        return QString();
    --FCallDepth;
    if (failed)
        return QString();
    if (answer.isEmpty())
        return QStringLiteral("<undefined/>");
    // Example: the answer "a<b" becomes "<string>a&lt;b</string>"; an empty answer became
    // "<undefined/>" above.
    return QLatin1String("<string>") + MovieXmlEscape(answer) + QLatin1String("</string>");
}

void TShockwaveFlash::WatchTree(QObject *Object)
{
    if (!Object->isWidgetType())
        return;
    Object->installEventFilter(this);
    for (QObject *child : Object->children())
        WatchTree(child);
}

bool TShockwaveFlash::TakeOverMouse(QEvent *Event)
{
    switch (Event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease: {
        const auto *mouse = static_cast<QMouseEvent *>(Event);
        const bool down = Event->type() != QEvent::MouseButtonRelease;
        if (mouse->button() == Qt::RightButton) {
            if (down)
                emit OnRButtonDown(this);
            else
                emit OnRButtonUp(this);
            return true;
        }
        if (mouse->button() == Qt::MiddleButton) {
            if (down)
                emit OnMButtonDown(this);
            else
                emit OnMButtonUp(this);
            return true;
        }
        return false;
    }
    case QEvent::ContextMenu:
        // Context menu requests are eaten everywhere in the tree, so no menu ever opens over the
        // movie.
        return true;
    default:
        return false;
    }
}

bool TShockwaveFlash::eventFilter(QObject *Watched, QEvent *Event)
{
    // Only the widgets that are still the movie's; one taken out of it goes its own way.
    if (!Watched->isWidgetType() || !isAncestorOf(static_cast<QWidget *>(Watched)))
        return QWidget::eventFilter(Watched, Event);
    // ChildAdded is handled before the mouse check, so widgets attached later get filters too;
    // returning false lets Qt deliver the event normally.
    if (Event->type() == QEvent::ChildAdded) {
        // Widgets that the movie adds later are watched as well.
        if (QObject *child = static_cast<QChildEvent *>(Event)->child())
            WatchTree(child);
        return false;
    }
    if (TakeOverMouse(Event))
        return true;
    return QWidget::eventFilter(Watched, Event);
}

bool TShockwaveFlash::event(QEvent *Event)
{
    if (TakeOverMouse(Event))
        return true;
    // The movie always fills the host: on each resize it is set to the host's new size at the
    // origin.
    if (Event->type() == QEvent::Resize && FMovieObject)
        FMovieObject->setGeometry(QRect(QPoint(0, 0), static_cast<QResizeEvent *>(Event)->size()));
    return QWidget::event(Event);
}

// ---- the host's factory ----

IMovieHostFactory *MovieHostFactory()
{
    static TDefaultMovieHostFactory standard;
    return g_factory ? g_factory : &standard;
}

IMovieHostFactory *SetMovieHostFactory(IMovieHostFactory *Factory)
{
    IMovieHostFactory *previous = g_factory;
    g_factory = Factory;
    return previous;
}
