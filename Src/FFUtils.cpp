/*
 * Runs work on the process's main thread for other threads, and finds the running program's
 * folder. A calling thread wraps its method in a shared record, appends it to FMainCalls under
 * FMainLock, signals FMainQueued and the host's wake-up, then sleeps on FMainDone until the record
 * is marked done. The main thread drains the queue in order and runs each method outside the lock.
 * It stores any exception in the record and marks the record done under the lock, so the caller
 * can rethrow the exception on its own thread.
 */
#include "FFUtils.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {

struct TMainCall {
  std::function<void()> Method;
  std::exception_ptr Error;
  bool Done = false;
};

// The queue of calls waiting for the main thread; FMainLock guards every field.
std::mutex FMainLock;
std::condition_variable FMainQueued; // a call was queued
std::condition_variable FMainDone;   // a call finished
std::deque<std::shared_ptr<TMainCall>> FMainCalls;
std::function<void()> FMainWakeup;

} // namespace

bool IsMainThread() { return gettid() == getpid(); }

void CallInMainThread(const std::function<void()> &AMethod) {
  // On the main thread the call must run directly, because queuing it and waiting would block the
  // only thread that serves the queue.
  if (IsMainThread()) {
    AMethod();
    return;
  }
  auto call = std::make_shared<TMainCall>();
  call->Method = AMethod;
  std::function<void()> wakeup;
  {
    std::lock_guard<std::mutex> g(FMainLock);
    FMainCalls.push_back(call);
    // The wake-up is copied under the lock and called after the lock is released, so it may take
    // other locks or queue work without blocking on FMainLock.
    wakeup = FMainWakeup;
  }
  FMainQueued.notify_all();
  if (wakeup)
    wakeup();
  std::unique_lock<std::mutex> g(FMainLock);
  // The predicate covers a call that the main thread finished before this wait began. It also
  // covers wake-ups meant for other callers, since every caller shares FMainDone.
  FMainDone.wait(g, [&] { return call->Done; });
  if (call->Error)
    std::rethrow_exception(call->Error);
}

int ProcessMainThreadCalls() {
  int n = 0;
  for (;;) {
    std::shared_ptr<TMainCall> call;
    {
      std::lock_guard<std::mutex> g(FMainLock);
      if (FMainCalls.empty())
        break;
      call = FMainCalls.front();
      FMainCalls.pop_front();
    }
    try {
      // Catching everything keeps the loop serving later calls and still lets the waiting caller
      // wake.
      call->Method();
    } catch (...) {
      call->Error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> g(FMainLock);
      call->Done = true;
    }
    FMainDone.notify_all();
    n++;
  }
  return n;
}

int WaitAndProcessMainThreadCalls(int ATimeoutMs) {
  {
    std::unique_lock<std::mutex> g(FMainLock);
    // A time-out of 0 or less only checks the queue. Either way the queue is then served, which
    // returns 0 when it is empty.
    FMainQueued.wait_for(g, std::chrono::milliseconds(ATimeoutMs), [] { return !FMainCalls.empty(); });
  }
  return ProcessMainThreadCalls();
}

void SetMainThreadWakeup(std::function<void()> AWakeup) {
  std::lock_guard<std::mutex> g(FMainLock);
  FMainWakeup = std::move(AWakeup);
}

std::string ProgramFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0)
    return "./";
  std::string p(buf, size_t(n));
  // For example, /opt/app/bin/prog becomes /opt/app/bin/. readlink adds no terminator, hence the
  // string is built from the byte count n.
  return p.substr(0, p.rfind('/') + 1);
}
