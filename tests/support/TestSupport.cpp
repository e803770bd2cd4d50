#include "TestSupport.h"

#include "FFLoad.h"

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

void EnsureLibAV() {
  TFFLoader &loader = FFLoader();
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
  for (char &c : name)
    if (c == '/')
      c = '_';
  std::filesystem::path dir = std::filesystem::path(TELVANE_TEST_TMP) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string() + "/";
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
    if (close != std::string::npos && close + 2 < stat.size())
      t.State = stat[close + 2];
    threads.push_back(t);
  }
  closedir(dir);
  return threads;
}

bool WaitForThreadsAsleep(const std::string &AName, size_t ACount, std::chrono::milliseconds ALimit) {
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
        looks = named == ACount && asleep == ACount ? looks + 1 : 0;
        return looks >= 5;
      },
      ALimit);
}
