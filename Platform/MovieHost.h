// The movie host: the control that the call, microphone and remote-desktop windows embed.
// It keeps the command protocol of a movie player (the movie's FSCommand notifications, its
// external calls, requests into the movie as invoke XML) and runs native stand-in movies,
// picked by the movie's file name from a registry of movie factories.
//
// Right and middle mouse buttons never reach the movie: the host reports them through its
// four button events instead, and no context menu opens.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "MovieInvoke.h"

class TShockwaveFlash;

// A stand-in movie. The host creates it when its Movie is set, makes it a child that fills
// the host, and calls Start once it is in place.
class TMovie : public QWidget
{
    Q_OBJECT
public:
    explicit TMovie(QWidget *Parent = nullptr);

    // The movie is loaded and placed; it may begin its work (and say "INITOK" when ready).
    virtual void Start();
    // A request of the host: the function's name and its arguments as texts. Returns the
    // answer's text (empty: no value).
    virtual QString Invoke(const QString &Name, const QStringList &Args) = 0;

    // The host that runs the movie; null before it is loaded or after the host is gone.
    TShockwaveFlash *Host() const { return FHost.data(); }

protected:
    // Notifications to the host. They reach it through the event loop, as a player's would,
    // never inside the call that sends them; nothing when the host is gone by then.
    void FSCommand(const QString &Command, const QString &Args);
    void ExternalCall(const QString &Request);

private:
    friend class TShockwaveFlash;
    QPointer<TShockwaveFlash> FHost;
};

// Makes a new stand-in movie (no parent).
using TMovieFactory = std::function<TMovie *()>;

// Registers the stand-in of a movie file name (without folder; case is ignored, as for file
// names on Windows); an empty factory removes the entry. A host that loads the movie later
// uses it; running movies stay as they are.
void RegisterMovie(const QString &FileName, TMovieFactory Factory);
bool IsMovieRegistered(const QString &FileName);

// The host's version number: major version in the high 16 bits, minor in the low 16 bits.
inline constexpr int MovieHostVersion = 0x000A0003; // 10.3

class TShockwaveFlash : public QWidget
{
    Q_OBJECT
public:
    explicit TShockwaveFlash(QWidget *Parent = nullptr);
    ~TShockwaveFlash() override;

    // The movie's full path. Setting it ends the movie that runs and loads the stand-in that
    // the file name picks; a movie with no stand-in is logged, never says "INITOK" and drops
    // every request. An empty path only ends the running movie.
    QString Movie() const { return FMovie; }
    void setMovie(const QString &Path);
    // The running stand-in; null when none runs.
    TMovie *MovieObject() const { return FMovieObject.data(); }

    virtual int FlashVersion() const;

    // Hands an external request to the movie: the XML text of one element invoke with the
    // attribute name and an element arguments holding the argument elements (string,
    // number, true, false, null, undefined). Returns the movie's answer as
    // "<string>...</string>" (or "<undefined/>" for no value); empty when the request is
    // no such text or no movie runs (the request is dropped).
    QString CallFunction(const QString &Request);

    // The parts of an invoke request; false when the text is not one.
    static bool ParseInvoke(const QString &Request, QString &Name, QStringList &Args);

signals:
    void OnFSCommand(const QString &Command, const QString &Args);
    void OnFlashCall(const QString &Request);
    void OnRButtonDown(TShockwaveFlash *Sender);
    void OnRButtonUp(TShockwaveFlash *Sender);
    void OnMButtonDown(TShockwaveFlash *Sender);
    void OnMButtonUp(TShockwaveFlash *Sender);

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override;
    bool event(QEvent *Event) override;

private:
    friend class TMovie;
    void WatchTree(QObject *Object);
    // True when the event is a right or middle button event or a context menu request,
    // which the host takes over.
    bool TakeOverMouse(QEvent *Event);
    void EndMovie();

    QString FMovie;
    QPointer<TMovie> FMovieObject;
    int FCallDepth = 0; // calls into the movie that run
};

// Makes the movie host; tests replace it to make the creation fail or report another version.
class IMovieHostFactory
{
public:
    virtual ~IMovieHostFactory() = default;
    // The new host, owned by Parent when one is given; null (or an exception) when the host
    // cannot be created.
    virtual TShockwaveFlash *CreateFlash(QWidget *Parent) = 0;
};

// The factory in use (by default one that makes a TShockwaveFlash).
IMovieHostFactory *MovieHostFactory();
// Installs a factory (nullptr: the default) and returns the one it replaces.
IMovieHostFactory *SetMovieHostFactory(IMovieHostFactory *Factory);
