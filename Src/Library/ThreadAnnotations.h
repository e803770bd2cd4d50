// The pack's locks as the compiler sees them: macros for clang's thread-safety attributes
// (empty for other compilers), a mutex that carries them (TMutex), its scoped holder
// (TLock) and a condition variable that waits on that holder (TCondition).
// With clang the build turns the analysis on (-Wthread-safety, -Wthread-safety-beta) and
// makes its findings errors: a field marked GUARDED_BY(lock) is read or written only with
// that lock held, a function marked REQUIRES(lock) is called only with it held, EXCLUDES
// only without it, and locks declared ACQUIRED_BEFORE/ACQUIRED_AFTER one another are taken
// in that order. Where the analysis cannot follow (a lock held across a callback, taken in
// one function and left in another), the function says why and is marked
// NO_THREAD_SAFETY_ANALYSIS; a predicate a condition variable tests with the lock held is
// a lambda marked REQUIRES(lock).
// Threads: any; the types are as thread-safe as std::mutex and std::condition_variable,
// which they hold. Ownership: each object owns its std:: counterpart; none is copyable.
// An installed header: the public headers whose classes hold locks include it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TELVANE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TELVANE_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) TELVANE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY TELVANE_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) TELVANE_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) TELVANE_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TELVANE_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TELVANE_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TELVANE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TELVANE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TELVANE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TELVANE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TELVANE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TELVANE_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TELVANE_THREAD_ATTRIBUTE(no_thread_safety_analysis)

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") TMutex {
public:
  TMutex() = default;
  TMutex(const TMutex &) = delete;
  TMutex &operator=(const TMutex &) = delete;

  void lock() ACQUIRE() { FMutex.lock(); }
  void unlock() RELEASE() { FMutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return FMutex.try_lock(); }

private:
  friend class TLock;
  std::mutex FMutex;
};

// Holds a TMutex from its construction to its end; unlock() and lock() leave it and take
// it again in between (the analysis follows both).
class SCOPED_CAPABILITY TLock {
public:
  explicit TLock(TMutex &AMutex) ACQUIRE(AMutex) : FLock(AMutex.FMutex) {}
  ~TLock() RELEASE() {}
  TLock(const TLock &) = delete;
  TLock &operator=(const TLock &) = delete;

  void lock() ACQUIRE() { FLock.lock(); }
  void unlock() RELEASE() { FLock.unlock(); }

private:
  friend class TCondition;
  std::unique_lock<std::mutex> FLock;
};

// A std::condition_variable whose waits take a TLock. A wait leaves the lock and takes it
// again before it returns, which the analysis sees as the lock held throughout; a
// predicate runs with the lock held and is marked REQUIRES(lock).
class TCondition {
public:
  void wait(TLock &ALock) { FCond.wait(ALock.FLock); }
  template <class TPredicate> void wait(TLock &ALock, TPredicate ADone) { FCond.wait(ALock.FLock, ADone); }
  template <class TRep, class TPeriod>
  std::cv_status wait_for(TLock &ALock, const std::chrono::duration<TRep, TPeriod> &ATime) {
    return FCond.wait_for(ALock.FLock, ATime);
  }
  template <class TRep, class TPeriod, class TPredicate>
  bool wait_for(TLock &ALock, const std::chrono::duration<TRep, TPeriod> &ATime, TPredicate ADone) {
    return FCond.wait_for(ALock.FLock, ATime, ADone);
  }
  template <class TClock, class TDuration>
  std::cv_status wait_until(TLock &ALock, const std::chrono::time_point<TClock, TDuration> &ADeadline) {
    return FCond.wait_until(ALock.FLock, ADeadline);
  }
  template <class TClock, class TDuration, class TPredicate>
  bool wait_until(TLock &ALock, const std::chrono::time_point<TClock, TDuration> &ADeadline, TPredicate ADone) {
    return FCond.wait_until(ALock.FLock, ADeadline, ADone);
  }
  void notify_one() noexcept { FCond.notify_one(); }
  void notify_all() noexcept { FCond.notify_all(); }

private:
  std::condition_variable FCond;
};
