// Helpers shared by the whole pack: the root object class of log senders, main-thread
// calls, and the program folder. Main-thread calls: any thread may queue a call with
// CallInMainThread; the host (a Qt program, a console program, a test) serves the
// queue from its main loop with ProcessMainThreadCalls.
#pragma once

#include <functional>
#include <string>

// Root of the pack's objects that appear as the sender of events and log lines.
class TObject {
public:
  virtual ~TObject() = default;
  virtual std::string ClassName() const = 0;
  // The component's name; objects that are not components return "".
  virtual std::string ComponentName() const { return ""; }
  virtual bool IsComponent() const { return false; }
};

// True on the process's main thread (the thread whose id is the process id).
bool IsMainThread();

// Runs AMethod on the main thread and waits until it has run; on the main thread it
// runs at once. The caller must not hold a lock that the main thread may wait for.
// Exceptions raised by AMethod are passed back to the caller.
void CallInMainThread(const std::function<void()> &AMethod);

// Serves queued main-thread calls; call it on the main thread from the host's loop.
// Returns the number of calls run.
int ProcessMainThreadCalls();

// Waits on the main thread up to ATimeoutMs for a queued call, then serves the queue.
// Lets a main thread that waits for workers keep serving their calls.
int WaitAndProcessMainThreadCalls(int ATimeoutMs);

// The host's wake-up: called (from any thread) whenever a call is queued, so that an
// event loop can schedule ProcessMainThreadCalls. Set it once at start-up.
void SetMainThreadWakeup(std::function<void()> AWakeup);

// Folder of the running program file, with a trailing "/".
std::string ProgramFolder();
