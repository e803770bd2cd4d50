// Shared test helpers: loading the build's LibAV folder once per test process, a scratch
// folder for files the tests write, whole files read and written, bounded waits for a
// condition another thread brings about, and the process's threads as the system shows
// them. Used from the test's main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define TELVANE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TELVANE_TSAN 1
#endif
#endif
#ifndef TELVANE_TSAN
#define TELVANE_TSAN 0
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TELVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TELVANE_ASAN 1
#endif
#endif
#ifndef TELVANE_ASAN
#define TELVANE_ASAN 0
#endif

// True in the sanitizer builds, which run several times slower: long tests do less there.
constexpr bool TestSanitized = TELVANE_TSAN || TELVANE_ASAN;

// Threads of the codecs and filter graphs the tests run: under the thread sanitizer one
// (the libraries' own worker threads hand work over through atomics the sanitizer cannot
// see, and what the tests check are the pack's threads), else 0: sized for the machine.
constexpr int TestCodecThreads = TELVANE_TSAN ? 1 : 0;

// Loads EngineLibraries from the build's LibAV folder; fails the calling test when that
// is not possible. Safe to call from every test.
void EnsureLibAV();

// A fresh, empty folder under the build's test-tmp folder, named after the current test
// (outside a test, such as in a suite's set-up, named after this process).
std::string TestTempDir();

// Polls APred every 5 ms until it holds, at most ALimit; whether it came to hold. The
// limit only keeps a fault from hanging the suite: a loaded machine does not reach it.
template <class TPred> bool WaitFor(TPred APred, std::chrono::milliseconds ALimit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + ALimit;
  while (!APred()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The same for a test on the main thread while the main thread's queued calls are
// served (the components deliver their events there).
bool ServeMainThreadUntil(const std::function<bool()> &APred,
                          std::chrono::milliseconds ALimit = std::chrono::seconds(20));
// Serves main-thread calls for ADuration: a window in which something must not happen.
void ServeMainThread(std::chrono::milliseconds ADuration);
// AValue once it has not changed for AQuiet while main-thread calls are served; -1 when
// it keeps changing for ALimit. The quiet second is longer than a loaded machine keeps a
// thread that has work from running.
int64_t Settled(const std::function<int64_t()> &AValue, std::chrono::milliseconds AQuiet = std::chrono::seconds(1),
                std::chrono::milliseconds ALimit = std::chrono::seconds(20));

// The bytes of the file at APath ("" when it cannot be read).
std::string ReadFileBytes(const std::string &APath);
// Writes ABytes as the whole file APath.
void WriteFileBytes(const std::string &APath, const std::string &ABytes);

// A thread of this process as the system shows it: its name (the 15 bytes it keeps) and
// its state ('R' running or ready, 'S' asleep in a wait, ...).
struct TThreadState {
  std::string Name;
  char State = '?';
};
std::vector<TThreadState> ProcessThreads();

// Waits until ACount threads named AName (see pthread_setname_np) exist and all of them
// are asleep in a wait on several looks in a row (a moment's wait for a lock does not
// count), at most ALimit; whether it came to that. What they wait for is the caller's
// to know: a thread named just before the call that waits.
bool WaitForThreadsAsleep(const std::string &AName, size_t ACount,
                          std::chrono::milliseconds ALimit = std::chrono::seconds(20));
