#include "TestSupport.h"

#include "FFLoad.h"

#include <filesystem>
#include <gtest/gtest.h>

void EnsureLibAV() {
  TFFLoader &loader = FFLoader();
  if (loader.Loaded(EngineLibraries))
    return;
  loader.SetLibraryPath(TELVANE_LIBAV_DIR);
  ASSERT_TRUE(loader.Load(EngineLibraries)) << loader.LastErrMsg();
}

std::string TestTempDir() {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "global";
  for (char &c : name)
    if (c == '/')
      c = '_';
  std::filesystem::path dir = std::filesystem::path(TELVANE_TEST_TMP) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string() + "/";
}
