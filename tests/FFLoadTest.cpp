// Library loading: the real LibAV folder, and each way a load can fail.
#include "AVFormatStubs.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "SDL2Stubs.h"
#include "SwResampleStubs.h"
#include "TestSupport.h"

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <regex>

namespace fs = std::filesystem;

namespace {

class FFLoadTest : public ::testing::Test {
protected:
  void TearDown() override {
    // Leave the process as a fresh one would be for the next test in this binary.
    FFLoader().Unload(TLibraries{0x3FF});
    for (int i = 0; i < LibraryCount; i++)
      FFLoader().SetLibraryName(TLibrary(i), "");
    FFLoader().SetLibraryPath("");
  }

  static void ExpectNothingLoaded() {
    for (int i = 0; i < LibraryCount; i++)
      EXPECT_FALSE(FFLoader().Loaded(TLibrary(i))) << TFFLoader::LibraryItem(TLibrary(i)).Name;
  }
};

TEST_F(FFLoadTest, LoadsEngineLibrariesFromLibAVFolder) {
  TFFLoader &loader = FFLoader();
  EXPECT_EQ(loader.GetLibFileVerStr(avCodec), "0.0.0");
  loader.SetLibraryPath(TELVANE_LIBAV_DIR);
  ASSERT_TRUE(loader.Load(EngineLibraries)) << loader.LastErrMsg();
  EXPECT_TRUE(loader.Loaded(EngineLibraries));
  EXPECT_EQ(loader.GetLibFileVerStr(avCodec).rfind("61.19.", 0), 0u) << loader.GetLibFileVerStr(avCodec);
  const std::pair<TLibrary, unsigned> majors[] = {{avUtil, 59}, {swScale, 8},    {swResample, 5}, {avCodec, 61},
                                                  {avFormat, 61}, {avFilter, 10}, {avDevice, 61}};
  for (auto [lib, major] : majors)
    EXPECT_EQ(loader.GetLibFileVer(lib) >> 16, major) << TFFLoader::LibraryItem(lib).Name;
  EXPECT_TRUE(loader.CheckLibConfigurations());
  EXPECT_NE(loader.GetLibLicense(avCodec).find("GPL"), std::string::npos);
  EXPECT_NO_THROW(loader.CheckLibAV(EngineLibraries));
  // The two memory-protocol entry points are optional and absent from a stock build.
  EXPECT_EQ(ff::telvane_set_memory_protocol_callback, nullptr);
  EXPECT_NE(ff::avformat_open_input, nullptr);
  loader.Unload(avFormat);
  EXPECT_EQ(ff::avformat_open_input, nullptr);
  EXPECT_THROW(
      {
        try {
          loader.CheckLibAV(EngineLibraries);
        } catch (const std::runtime_error &e) {
          EXPECT_STREQ(e.what(), "Library avformat not loaded.");
          throw;
        }
      },
      std::runtime_error);
}

TEST_F(FFLoadTest, VersionTexts) {
  EXPECT_EQ(TFFLoader::GetLibBuildVerStr(avCodec), "61.19.101");
  EXPECT_EQ(TFFLoader::GetLibBuildVerStr(SDL2), "N/A");
  EXPECT_EQ(TFFLoader::GetLibBuildVer(SDL2), 0xFFFFFFFFu);
  EXPECT_EQ(FFLoader().GetLibFileVerStr(avCodec), "0.0.0");
  EXPECT_EQ(FFLoader().GetLibLicense(avCodec), "");
  EXPECT_TRUE(FFLoader().CheckLibConfigurations());
}

TEST_F(FFLoadTest, MissingLibraryFileReportsAndLeavesNothingLoaded) {
  // Without a library folder a bare name goes through the loader's search order; a folder
  // is the only place looked at, whether or not it exists, even when the search order
  // would find the file (the stand-ins lie on this program's search path). The message
  // names the file tried.
  const std::string empty = TestTempDir(), found = "libfake_swresample_version.so";
  const struct {
    std::string Folder;
    TLibrary Lib;
    std::string Name; // the override; empty for the default name
    std::string Tried;
  } cases[] = {
      {"", avUtil, "libtelvane-no-such-library.so.1", "libtelvane-no-such-library.so.1"},
      {"/nonexistent/telvane/", avUtil, "libtelvane-no-such-library.so.1",
       "/nonexistent/telvane/libtelvane-no-such-library.so.1"},
      {empty, swResample, found, empty + found},
      {empty + "missing", swResample, found, empty + "missing/" + found},
      {empty, avUtil, "", empty + "libavutil.so.59"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Folder + " " + c.Name);
    FFLoader().SetLibraryPath(c.Folder);
    FFLoader().SetLibraryName(c.Lib, c.Name);
    EXPECT_FALSE(FFLoader().Load(c.Lib));
    EXPECT_EQ(FFLoader().LastErrMsg().rfind("Load library " + c.Tried + " error(#2): ", 0), 0u)
        << FFLoader().LastErrMsg();
    ExpectNothingLoaded();
    FFLoader().SetLibraryName(c.Lib, "");
  }
  // SDL2, which the system provides, is still found when the folder lacks it.
  FFLoader().SetLibraryPath(empty);
  EXPECT_TRUE(FFLoader().Load(SDL2)) << FFLoader().LastErrMsg();
}

// A media library of another series than 7.1 is refused, naming both versions; a later
// micro version is taken.
TEST_F(FFLoadTest, LibraryOfAnotherVersionIsRefused) {
  const std::string fake = std::string(TELVANE_TEST_FAKES) + "libfake_swresample_version.so";
  // The loader opens the same mapping, so the version set here is the one it reads.
  void *handle = dlopen(fake.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto *version = static_cast<unsigned *>(dlsym(handle, "telvane_fake_version"));
  ASSERT_NE(version, nullptr);
  const struct {
    unsigned Version;
    const char *Text;
    bool Taken;
  } cases[] = {
      {5u << 16 | 3u << 8 | 100u, "5.3.100", true}, {5u << 16 | 3u << 8 | 102u, "5.3.102", true},
      {5u << 16 | 1u << 8 | 100u, "5.1.100", false}, {5u << 16 | 4u << 8 | 100u, "5.4.100", false},
      {4u << 16 | 12u << 8 | 100u, "4.12.100", false},
  };
  FFLoader().SetLibraryName(swResample, fake);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Text);
    *version = c.Version;
    EXPECT_EQ(FFLoader().Load(swResample), c.Taken);
    EXPECT_EQ(FFLoader().Loaded(swResample), c.Taken);
    if (c.Taken) {
      EXPECT_NE(ff::swr_alloc, nullptr);
      FFLoader().Unload(swResample);
    } else {
      EXPECT_EQ(FFLoader().LastErrMsg(), "Load library " + fake + " error: version " + c.Text +
                                             " is not of the FFmpeg 7.1 series (5.3.x)");
      EXPECT_EQ(ff::swr_alloc, nullptr);
    }
  }
  dlclose(handle);
}

TEST_F(FFLoadTest, MissingMemberUnloadsTheWholeSet) {
  // A copy of the library folder without libavfilter.
  std::string dir = TestTempDir();
  for (const auto &e : fs::directory_iterator(TELVANE_LIBAV_DIR))
    if (e.path().filename() != "libavfilter.so.10")
      fs::copy(fs::canonical(e.path()), dir + e.path().filename().string());
  FFLoader().SetLibraryPath(dir);
  FFLoader().SetLibraryName(avFilter, "libavfilter-missing.so.10");
  EXPECT_FALSE(FFLoader().Load(EngineLibraries));
  EXPECT_NE(FFLoader().LastErrMsg().find("libavfilter-missing.so.10"), std::string::npos) << FFLoader().LastErrMsg();
  ExpectNothingLoaded();
  EXPECT_EQ(ff::avformat_open_input, nullptr);
}

TEST_F(FFLoadTest, MissingRequiredEntryPointUnbindsTheLibrary) {
  std::string fake = std::string(TELVANE_TEST_FAKES) + "libfake_swresample.so";
  FFLoader().SetLibraryName(swResample, fake);
  EXPECT_FALSE(FFLoader().Load(swResample));
  std::string msg = FFLoader().LastErrMsg();
  EXPECT_EQ(msg.rfind("Load function swr_alloc@" + fake + " error: ", 0), 0u) << msg;
  EXPECT_FALSE(FFLoader().Loaded(swResample));
  // The names bound before the missing one are cleared again.
  EXPECT_EQ(ff::swresample_version, nullptr);
  EXPECT_EQ(ff::swresample_configuration, nullptr);
}

TEST_F(FFLoadTest, FoundFileThatCannotLoadIsNotReportedMissing) {
  // The stand-in is found (by bare name through the program's search path, or by its
  // path) but a library it depends on is missing: the loader's own text then says "No
  // such file", yet the number must say that the file was there.
  const std::string file = "libfake_needs_missing.so";
  for (const std::string &name : {file, std::string(TELVANE_TEST_FAKES) + file}) {
    SCOPED_TRACE(name);
    FFLoader().SetLibraryName(avUtil, name);
    EXPECT_FALSE(FFLoader().Load(avUtil));
    std::string msg = FFLoader().LastErrMsg();
    EXPECT_EQ(msg.rfind("Load library " + name + " error(#8): ", 0), 0u) << msg;
    EXPECT_NE(msg.find("libtelvane-gone.so.1"), std::string::npos) << msg;
    EXPECT_FALSE(FFLoader().Loaded(avUtil));
  }
}

TEST_F(FFLoadTest, AnyBindingFailureUnbindsAndUnloads) {
  // The SDL2 stand-in's binding calls into it, and that call throws a plain exception.
  const std::string fake = std::string(TELVANE_TEST_FAKES) + "libfake_sdl2_probe.so";
  FFLoader().SetLibraryName(SDL2, fake);
  bool loaded = true;
  EXPECT_NO_THROW(loaded = FFLoader().Load(SDL2));
  EXPECT_FALSE(loaded);
  EXPECT_EQ(FFLoader().LastErrMsg(), "Load library " + fake + " error: audio driver probe failed");
  EXPECT_FALSE(FFLoader().Loaded(SDL2));
  EXPECT_EQ(ff::SDL_GetVersion, nullptr);
  // Nothing of the failed attempt stays behind: the real library loads afterwards.
  FFLoader().SetLibraryName(SDL2, "");
  ASSERT_TRUE(FFLoader().Load(SDL2)) << FFLoader().LastErrMsg();
  EXPECT_NE(ff::SDL_GetVersion, nullptr);
}

TEST_F(FFLoadTest, NonLibraryFileIsRefused) {
  std::string dir = TestTempDir();
  std::ofstream(dir + "libavutil.so.59") << "not a shared object\n";
  FFLoader().SetLibraryPath(dir);
  EXPECT_FALSE(FFLoader().Load(FFmpegLibraries));
  std::string msg = FFLoader().LastErrMsg();
  EXPECT_EQ(msg.rfind("Load library " + dir + "libavutil.so.59 error(#8): ", 0), 0u) << msg;
  ExpectNothingLoaded();
}

TEST_F(FFLoadTest, OverrideWithPathIgnoresLibraryPath) {
  // LibraryPath holds a broken avutil, so only a load from elsewhere can succeed.
  std::string dir = TestTempDir();
  std::ofstream(dir + "libavutil.so.59") << "not a shared object\n";
  FFLoader().SetLibraryPath(dir);
  EXPECT_FALSE(FFLoader().Load(avUtil));
  EXPECT_EQ(FFLoader().LastErrMsg().rfind("Load library " + dir + "libavutil.so.59 error(#8): ", 0), 0u)
      << FFLoader().LastErrMsg();
  // An override with a folder is used as it stands.
  FFLoader().SetLibraryName(avUtil, std::string(TELVANE_LIBAV_DIR) + "libavutil.so.59");
  ASSERT_TRUE(FFLoader().Load(avUtil)) << FFLoader().LastErrMsg();
  EXPECT_EQ(FFLoader().GetLibFileVer(avUtil) >> 16, 59u);
  // Renaming unloads.
  FFLoader().SetLibraryName(avUtil, "");
  EXPECT_FALSE(FFLoader().Loaded(avUtil));
}

TEST_F(FFLoadTest, AssertionsNameModuleAndLine) {
  const std::regex emptySet(R"(Assertion failed: !ALibraries\.Empty\(\) \(FFLoad\.cpp, line \d+\))");
  const std::regex unbound(R"(Assertion failed: ff::av_log_set_callback .* \(FFLog\.cpp, line \d+\))");
  const std::pair<std::function<void()>, const std::regex *> calls[] = {
      {[] { FFLoader().Load(TLibraries{}); }, &emptySet},
      {[] { FFLoader().Loaded(TLibraries{}); }, &emptySet},
      {[] { FFLoader().Unload(TLibraries{}); }, &emptySet},
      {[] { FFLogWorker().InstallAVLogCallback(); }, &unbound}, // avutil is not loaded
  };
  for (const auto &[call, text] : calls) {
    try {
      call();
      ADD_FAILURE() << "no assertion";
    } catch (const std::logic_error &e) {
      EXPECT_TRUE(std::regex_match(e.what(), *text)) << e.what();
    }
  }
}

} // namespace
