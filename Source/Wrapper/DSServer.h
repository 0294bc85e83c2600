// The desktop-sharing server: x11vnc, started as our own child process without a listening
// port (IPv4 or IPv6) and view-only, holding none of our descriptors, on the region to share
// from its first picture, ending with our process however it ends, and steered
// through its remote-control channel under a name of our own, so that no other x11vnc on the
// display hears our commands. The picture reaches the viewer only through the reverse
// connection of the connect form, which the server reads from a file of ours alone.
//
// Only our own child, or the process named in our pid file when /proc shows it is our x11vnc
// (same program, our channel, our user), is ever stopped or killed.
#pragma once

#include <QString>

// Start wait, poll interval and the stop attempts (polite ones first, then kills).
inline constexpr int SharingServerStartWaitMs = 10000;
inline constexpr int SharingServerPollMs = 100;
inline constexpr int SharingServerCloseAttempts = 10;
inline constexpr int SharingServerStopAttempts = 15;
// The region's least size.
inline constexpr int SharingRegionMinSize = 32;

// The server program (x11vnc on the search path unless set) and our remote-control channel.
QString SharingServerPath();
void SetSharingServerPath(const QString &Path);
QString SharingServerChannel();
// The file that names the pid of the server we started, in the user's runtime folder.
QString SharingServerPidFile();
// Why the last start or command failed (no X display, a Wayland session, no program, ...).
QString SharingServerLastError();

// The region as the server gets it: clipped to the work area (0, 0, 1600, 1200 when the
// platform gives none), then at least 32 x 32.
void ClampSharingRegion(int &Left, int &Top, int &Width, int &Height);

// The connect form "-id:<call id>-<call uid> -connect <host>::<port>": call id digits, call
// uid hexadecimal digits and hyphens, host a host name or an address, port 1 to 65535.
bool ParseSharingConnectForm(const QString &Parameters, QString &CallId, QString &CallUid, QString &Host,
                             int &Port);

// Parameters: empty, "-win <left> <top> <width> <height>" or the connect form. Starts the
// server with them, or when ours already runs hands them to it. False for parameters of any
// other form, a connect form that fails its checks, no display or no program.
bool StartSharingServer(const QString &Parameters);
// Our server runs: our child is alive and answers a ping.
bool IsSharingServerRunning();
// True when ours runs; else starts it with the parameters and waits up to 10 s for it.
bool EnsureSharingServer(const QString &Parameters);
// Disconnects every viewer; false when our server does not run.
bool SendSharingServerCommand();
// Grants (Allow) or withdraws the remote user's input, starting the server first when needed.
// Withdrawn, every key and button that the remote user held down goes up on the display.
// The second flag is accepted for the callers' sake and has no effect of its own.
bool SetSharingInteraction(bool Allow, bool Second);
// Shares the clamped region, starting the server with it when needed.
bool SetSharingRegion(int Left, int Top, int Width, int Height);
// A direct connection would open a server without a password to anyone: always false, and
// nothing is started or told.
bool SetSharingDirectConnection(int Port, int Second);
// Every key and button that the remote user holds down on the display goes up (the keys and
// buttons of the person at the display stay as they are).
bool ReleaseViewerInput();
// Asks our server to stop, then kills it; true when none of ours remains. What its viewer
// held down goes up.
bool StopSharingServer();

// Our server processes whose program is Path (our child, the validated pid of our pid file).
int CountProcessesByPath(const QString &Path);
bool KillProcessesByPath(const QString &Path);

// Once per process: at start-up stops a server that an earlier run left, at shutdown ours.
void SharingServerStartup();
void SharingServerShutdown();
