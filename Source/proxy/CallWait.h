// How a thread waits for the answer of a service call that runs on the transport's thread.
//
// A service call blocks its caller and no other handler of the program runs meanwhile. On the
// GUI thread a call that lasts longer than a moment would freeze the windows, so there the
// wait lets the window system's paint, expose and layout work through, and the timers of the
// objects allowed below (the wait window's animation); user input stays queued until the call
// has returned, every other timer holds its tick back, and the socket notifiers are not
// served. A wait that starts inside another one (from a handler it let through) blocks plainly.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

class QObject;

// Waits until Done holds; Done is tested with Mutex held, and the thread that makes it true
// notifies Cond.
void WaitForServiceCall(std::mutex &Mutex, std::condition_variable &Cond, const std::function<bool()> &Done);

// The timers of Object and of everything below it keep firing while the GUI thread waits for a
// call. The object leaves the list when it is destroyed.
void AllowTimersDuringServiceCalls(QObject *Object);

// True while the GUI thread waits for a call.
bool WaitingForServiceCall();

// Runs Work to its end on a thread of its own while the calling thread waits for it as for a
// service call, so that a long piece of a call's work (reading a large reply) does not freeze
// the windows either. What Work raises is raised again in the caller. Off the GUI thread, and
// inside another wait, Work runs on the caller's thread.
void RunDuringServiceWait(const std::function<void()> &Work);
