#include "TestSupport.h"

#include "FFLoad.h"

#include <filesystem>
#include <gtest/gtest.h>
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
