// The stand-in movie of the remote-desktop viewer ("TVLVncClient.swf"): a VNC viewer on
// libvncclient. It keeps the movie's command protocol: "INITOK" once loaded; the host's
// requests "cmdStartConnection" (the sharing call record: "server_address", "server_port",
// "call_id", "call_uid"), "cmdStopConnection", "cmdEnableDesktopInteraction" and
// "cmdDisableDesktopInteraction", and the button requests "OnRButtonDown", "OnRButtonUp",
// "OnMButtonDown", "OnMButtonUp"; the notifications "OnConnected", "OnDisconnected",
// "OnRemoteDesktopResized" ("width|height"), "OnInteractionEnabled" and
// "OnInteractionDisabled".
//
// A connection goes to the address of the call record over a socket of our own, which first
// carries the 250-byte block that names the call to the repeater ("ID:" + call id + "-" +
// call uid, padded with NULs), and then the VNC session. The session's messages are read on
// a worker thread; the picture is painted on the GUI thread, scaled to the movie's size.
// Keyboard and mouse reach the remote desktop only while interaction is enabled. Remote
// desktop sizes above MaxRemoteSize in either direction end the connection.
//
// "OnDisconnected" reports a connection that ended without the host asking: one that could
// not be made, a call record that names no usable server or call, a failed handshake, a
// refused size, a server that went. "cmdStopConnection" ends the connection silently: the
// worker is joined and the library's client freed before the request returns.
#pragma once

#include <QHash>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>
#include <memory>

#include "MovieHost.h"

inline constexpr char16_t VncClientMovieName[] = u"TVLVncClient.swf";

class TVncSession;

class TVncClientMovie : public TMovie
{
    Q_OBJECT
public:
    TVncClientMovie();
    ~TVncClientMovie() override;

    void Start() override;
    QString Invoke(const QString &Name, const QStringList &Args) override;

    bool IsConnected() const { return FConnected; }
    bool InteractionEnabled() const { return FInteraction; }
    // A connection is being made or runs.
    bool IsRunning() const { return FSession != nullptr; }
    // The remote desktop's size; empty while none is known.
    QSize RemoteSize() const;

    // Remote desktop sizes are accepted up to this many pixels each way.
    static constexpr int MaxRemoteSize = 8192;
    // The block that names the call to the repeater.
    static constexpr int IdBlockSize = 250;
    // The VNC clients of this process that are not freed yet.
    static int LiveClients();

protected:
    void paintEvent(QPaintEvent *Event) override;
    void mousePressEvent(QMouseEvent *Event) override;
    void mouseReleaseEvent(QMouseEvent *Event) override;
    void mouseMoveEvent(QMouseEvent *Event) override;
    void wheelEvent(QWheelEvent *Event) override;
    void keyPressEvent(QKeyEvent *Event) override;
    void keyReleaseEvent(QKeyEvent *Event) override;
    void focusOutEvent(QFocusEvent *Event) override;
    bool event(QEvent *Event) override;

private:
    friend class TVncSession;

    void StartConnection(const QString &SharingXml);
    void StopConnection();
    void SetInteraction(bool Enabled);
    // The remote button (1 left, 2 middle, 3 right) goes down or up at the last position.
    void RemoteButton(int Button, bool Down);
    // The buttons at the last position; Move: only the position changed.
    void SendPointer(bool Move);
    void SendKey(quint32 KeySym, bool Down);
    // Every key and button that the remote desktop holds as pressed goes up.
    void ReleaseAll();
    bool InputAllowed() const;
    QPoint RemotePoint(const QPointF &Pos) const;

    // From the worker thread, queued: the session's notices, its end and picture changes.
    void SessionNotice(quint64 Id, const QString &Command, const QString &Args);
    void SessionEnded(quint64 Id, bool Report);
    void PictureChanged(quint64 Id);

    std::unique_ptr<TVncSession> FSession;
    quint64 FSessionId = 0;
    bool FConnected = false;
    bool FInteraction = false;
    QPoint FLastPos;       // last pointer position on the remote desktop
    int FButtons = 0;      // the remote button mask that is down
    QHash<quint64, quint32> FKeysDown; // the key that went down -> the key symbol sent for it
};

// Registers the movie with the movie host and routes the VNC library's messages to our log.
void VncClientMovieStartup();
