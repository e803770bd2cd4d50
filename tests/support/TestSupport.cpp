/*
 * Shared test helpers: library loading, per-test scratch folders, whole-file I/O, bounded waits
 * and a procfs view of this process's threads. The main-thread waits loop on
 * WaitAndProcessMainThreadCalls. WaitForThreadsAsleep polls ProcessThreads through WaitFor.
 */
#include "TestSupport.h"

#include "FFLoad.h"
#include "FFUtils.h"

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

void EnsureLibAV() {
  TFFLoader &loader = FFLoader();
  // Returns early when already loaded, so later tests skip setting the path and loading.
  if (loader.Loaded(EngineLibraries))
    return;
  loader.SetLibraryPath(TELVANE_LIBAV_DIR);
  ASSERT_TRUE(loader.Load(EngineLibraries)) << loader.LastErrMsg();
}

std::string TestTempDir() {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a test (a suite's set-up) the folder is this process's own: CTest runs the
  // tests of one suite in processes of their own at the same time.
  std::string name =
      info ? std::string(info->test_suite_name()) + "." + info->name() : "global." + std::to_string(getpid());
  // Parameterized test names hold '/', which would otherwise nest folders.
  for (char &c : name)
    if (c == '/')
      c = '_';
  std::filesystem::path dir = std::filesystem::path(TELVANE_TEST_TMP) / name;
  // Cleared first so a rerun of the same test starts empty.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string() + "/";
}

bool ServeMainThreadUntil(const std::function<bool()> &APred, std::chrono::milliseconds ALimit) {
  const auto end = std::chrono::steady_clock::now() + ALimit;
  while (!APred()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    // The deadline is checked only between serving calls, so the wait may run past ALimit by one
    // call.
    WaitAndProcessMainThreadCalls(10);
  }
  return true;
}

void ServeMainThread(std::chrono::milliseconds ADuration) {
  // A predicate that never holds makes the wait run its full length.
  ServeMainThreadUntil([] { return false; }, ADuration);
}

int64_t Settled(const std::function<int64_t()> &AValue, std::chrono::milliseconds AQuiet,
                std::chrono::milliseconds ALimit) {
  const auto end = std::chrono::steady_clock::now() + ALimit;
  int64_t last = AValue();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    WaitAndProcessMainThreadCalls(10);
    const int64_t now = AValue();
    // Any change restarts the quiet window: with AQuiet 1 s, a value that last changes at 0.5 s is
    // returned at about 1.5 s.
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= AQuiet)
      return now;
  }
  return -1;
}

std::string ReadFileBytes(const std::string &APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string &APath, const std::string &ABytes) {
  std::ofstream(APath, std::ios::binary | std::ios::trunc) << ABytes;
}

std::vector<TThreadState> ProcessThreads() {
  std::vector<TThreadState> threads;
  // Linux lists each thread of the process as one entry of this folder.
  DIR *dir = opendir("/proc/self/task");
  if (!dir)
    return threads;
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.')
      continue;
    const std::string folder = std::string("/proc/self/task/") + e->d_name;
    TThreadState t;
    std::getline(std::ifstream(folder + "/comm"), t.Name);
    // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
    const std::string stat = ReadFileBytes(folder + "/stat");
    const size_t close = stat.rfind(')');
    // Two characters past the last ')' is the state letter; a short or unreadable stat leaves '?'.
    if (close != std::string::npos && close + 2 < stat.size())
      t.State = stat[close + 2];
    threads.push_back(t);
  }
  closedir(dir);
  return threads;
}

bool WaitForThreadsAsleep(const std::string &AName, size_t ACount, std::chrono::milliseconds ALimit) {
  // The kernel keeps 15 bytes of a thread name, so the wanted name is cut to match.
  const std::string name = AName.substr(0, 15);
  int looks = 0;
  return WaitFor(
      [&] {
        size_t asleep = 0, named = 0;
        for (const TThreadState &t : ProcessThreads())
          if (t.Name == name) {
            named++;
            asleep += t.State == 'S';
          }
        // Five matching looks in a row, 5 ms apart, are needed; any mismatch resets the count.
        looks = named == ACount && asleep == ACount ? looks + 1 : 0;
        return looks >= 5;
      },
      ALimit);
}
