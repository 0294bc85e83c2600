// A stand-in movie for the tests of the movie host and its windows, registered under
// "TestMovie.swf" for the life of a TTestMovieRegistration.
#pragma once

#include "MovieHost.h"

#include <QContextMenuEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

// A widget of a movie's own drawing that records the mouse buttons and context menu
// requests that reach it.
class TRecordingLabel : public QLabel
{
public:
    using QLabel::QLabel;
    QList<Qt::MouseButton> ButtonsSeen;
    int ContextMenus = 0;

protected:
    void mousePressEvent(QMouseEvent *Event) override { ButtonsSeen << Event->button(); }
    void mouseReleaseEvent(QMouseEvent *Event) override { ButtonsSeen << Event->button(); }
    void contextMenuEvent(QContextMenuEvent *) override { ++ContextMenus; }
};

class TTestMovie : public TMovie
{
public:
    struct TRequest
    {
        QString Name;
        QStringList Args;
        bool AfterInit; // whether the movie had said "INITOK" when the request came
    };

    // "INITOK" this many ms after the start; -1: never.
    int InitDelayMs = 0;
    bool InitSent = false;
    QList<TRequest> Requests;
    TRecordingLabel *Picture;

    TTestMovie()
    {
        Picture = new TRecordingLabel(QStringLiteral("movie"), this);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(Picture);
    }

    void Start() override
    {
        if (InitDelayMs >= 0)
            QTimer::singleShot(InitDelayMs, this, [this] {
                InitSent = true;
                FSCommand(QStringLiteral("INITOK"), QString());
            });
    }

    // "cmdEcho" answers its argument; "cmdNotify" sends its argument back as the FSCommand
    // "OnNotify" and as an external call; "cmdReload" makes the host load the movie again;
    // everything else answers nothing.
    QString Invoke(const QString &Name, const QStringList &Args) override
    {
        Requests.append({Name, Args, InitSent});
        if (Name == QLatin1String("cmdEcho"))
            return Args.value(0);
        if (Name == QLatin1String("cmdNotify")) {
            FSCommand(QStringLiteral("OnNotify"), Args.value(0));
            ExternalCall(Args.value(0));
        }
        if (Name == QLatin1String("cmdReload") && Host())
            Host()->setMovie(Host()->Movie());
        return QString();
    }

    void SendCommand(const QString &Command, const QString &Args) { FSCommand(Command, Args); }

    QStringList RequestNames() const
    {
        QStringList names;
        for (const TRequest &r : Requests)
            names << r.Name;
        return names;
    }

};

inline const QString TestMovieName = QStringLiteral("TestMovie.swf");

// Registers the test movie; Last is the movie made last.
struct TTestMovieRegistration
{
    int InitDelayMs = 0;
    QPointer<TTestMovie> Last;

    explicit TTestMovieRegistration(int Delay = 0) : InitDelayMs(Delay)
    {
        RegisterMovie(TestMovieName, [this] {
            auto *movie = new TTestMovie;
            movie->InitDelayMs = InitDelayMs;
            Last = movie;
            return movie;
        });
    }
    ~TTestMovieRegistration() { RegisterMovie(TestMovieName, {}); }
};
