// The pack as others get it: installed into a prefix (public headers, shared libraries,
// CMake package, pkg-config file, LibAV folder) with the examples built against it from
// outside the source tree, and the Debian packages made from the same build, unpacked and
// run. The tools (cmake, cpack, the compiler, pkg-config, dpkg-deb) run as a user runs them.
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct TRun {
  int Status; // exit status; -1 when the command did not exit normally
  std::string Output;
};

// Runs ACommand through the shell, standard error with standard output.
TRun Shell(const std::string &ACommand) {
  TRun run{-1, ""};
  FILE *pipe = popen((ACommand + " 2>&1").c_str(), "r");
  if (!pipe)
    return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0)
    run.Output.append(buf, n);
  const int status = pclose(pipe);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// AText as one shell word.
std::string Q(const std::string &AText) {
  std::string out = "'";
  for (char c : AText)
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool Contains(const std::string &AText, const std::string &APart) { return AText.find(APart) != std::string::npos; }

// The clip every test converts: one second of numbered 320x240 pictures at 25 per second
// with sound.
std::string MakeClip(const std::string &ADir) {
  EnsureLibAV();
  const std::string clip = ADir + "clip.mkv";
  std::string error;
  EXPECT_EQ(MakeMediaClip(clip, AVClipSpec(1.0), &error), 0) << error;
  return clip;
}

// Video and audio streams of a readable file of about ASeconds.
void ExpectConverted(const std::string &AFile, double ASeconds) {
  TMediaSummary summary;
  std::string error;
  ASSERT_EQ(ReadMediaSummary(AFile, summary, &error), 0) << AFile << ": " << error;
  EXPECT_EQ(summary.OfType(AVMEDIA_TYPE_VIDEO).size(), 1u) << summary.Describe();
  EXPECT_EQ(summary.OfType(AVMEDIA_TYPE_AUDIO).size(), 1u) << summary.Describe();
  EXPECT_NEAR(double(summary.duration) / 1e6, ASeconds, 0.15) << summary.Describe();
}

// ---- Installed into a prefix --------------------------------------------------------------

class InstallTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Dir = TestTempDir();
    Prefix = Dir + "prefix";
    Install = Shell(Q(TELVANE_CMAKE) + " --install " + Q(TELVANE_BUILD_DIR) + " --prefix " + Q(Prefix));
    Clip = MakeClip(Dir);
  }
  void SetUp() override { ASSERT_EQ(Install.Status, 0) << Install.Output; }

  // pkg-config run on the installed telvane.pc.
  static std::string PkgConfig(const std::string &AArgs) {
    return "$(PKG_CONFIG_PATH=" + Q(Prefix + "/lib/pkgconfig") + " pkg-config " + AArgs + " telvane)";
  }

  static inline std::string Dir, Prefix, Clip;
  static inline TRun Install;
};

TEST_F(InstallTest, PublicHeadersAreTheApplicationsOnesAndBuildAloneWithoutWarnings) {
  std::set<std::string> headers;
  for (const fs::directory_entry &e : fs::directory_iterator(Prefix + "/include/telvane"))
    if (e.is_regular_file())
      headers.insert(e.path().filename().string());
  // The components, the converter, the frame output adapter, the logger and what their
  // declarations use (the locks' annotations among them); none of the engine's modules,
  // none of the binding slots.
  EXPECT_EQ(headers,
            (std::set<std::string>{"FFBaseComponent.h", "FFDecode.h", "FFEncode.h", "FFLog.h", "FFUtils.h",
                                   "FFmpegEvents.h", "FormatConvert.h", "FrameOutput.h", "ThreadAnnotations.h"}));
  // Each header alone in a program of its own, two compilers at a time; each leaves its
  // messages in <source>.log and its status in <source>.status.
  std::string script;
  for (const std::string &h : headers) {
    const std::string source = Dir + "include-" + h + ".cpp";
    FILE *f = fopen(source.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#include <telvane/%s>\nint main() { return 0; }\n", h.c_str());
    fclose(f);
    script += Q(TELVANE_CXX) + " -std=c++20 -Wall -Wextra -Werror -fsyntax-only " + PkgConfig("--cflags") + " " +
              Q(source) + " > " + Q(source + ".log") + " 2>&1; echo $? > " + Q(source + ".status") + "\n";
  }
  const std::string commands = Dir + "include-commands";
  FILE *f = fopen(commands.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(script.c_str(), f);
  fclose(f);
  TRun run = Shell("xargs -d '\\n' -P 2 -I CMD sh -c CMD < " + Q(commands));
  ASSERT_EQ(run.Status, 0) << run.Output;
  for (const std::string &h : headers) {
    const std::string source = Dir + "include-" + h + ".cpp";
    EXPECT_EQ(Shell("cat " + Q(source + ".status")).Output, "0\n") << h << ":\n"
                                                                   << Shell("cat " + Q(source + ".log")).Output;
  }
}

TEST_F(InstallTest, ExamplesBuildAgainstThePackageFromOutsideTheTreeAndRun) {
  const std::string build = Dir + "examples";
  TRun configure = Shell(Q(TELVANE_CMAKE) + " -S " + Q(TELVANE_SOURCE_DIR "/examples") + " -B " + Q(build) +
                         " -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=" + Q(TELVANE_CXX) +
                         " -DCMAKE_PREFIX_PATH=" + Q(Prefix));
  ASSERT_EQ(configure.Status, 0) << configure.Output;
  TRun make = Shell(Q(TELVANE_CMAKE) + " --build " + Q(build));
  ASSERT_EQ(make.Status, 0) << make.Output;
  EXPECT_FALSE(Contains(make.Output, "warning")) << make.Output;

  // Both load the libraries from the LibAV link the examples' build puts next to them.
  const std::string out = Dir + "converted.mp4";
  TRun convert = Shell("env -u TELVANE_LIBAV " + Q(build + "/convert") + " " + Q(Clip) + " " + Q(out) +
                       " -c:v mpeg4 -c:a aac < /dev/null");
  ASSERT_EQ(convert.Status, 0) << convert.Output;
  EXPECT_TRUE(Contains(convert.Output, "frame ")) << convert.Output; // the progress line
  ExpectConverted(out, 1.0);
  // An existing output stays as it was.
  const auto size = fs::file_size(out);
  TRun again = Shell(Q(build + "/convert") + " " + Q(Clip) + " " + Q(out) + " -c:v mpeg4 < /dev/null");
  EXPECT_NE(again.Status, 0) << again.Output;
  EXPECT_EQ(fs::file_size(out), size);

  const std::string png = Dir + "at0.4.png";
  TRun thumbnail = Shell("env -u TELVANE_LIBAV " + Q(build + "/thumbnail") + " " + Q(Clip) + " 0.4 " + Q(png));
  ASSERT_EQ(thumbnail.Status, 0) << thumbnail.Output;
  EXPECT_TRUE(Contains(thumbnail.Output, "Stream")) << thumbnail.Output; // the information text
  // A PNG the libraries read, holding the picture of 0.4 s (frame 10 at 25 per second).
  TMediaSummary summary;
  std::string error;
  ASSERT_EQ(ReadMediaSummary(png, summary, &error, true), 0) << error;
  ASSERT_EQ(summary.streams.size(), 1u) << summary.Describe();
  const TStreamSummary &st = summary.streams[0];
  EXPECT_EQ(st.codec, "png");
  EXPECT_EQ(st.decode_errors, 0);
  ASSERT_EQ(st.frames.size(), 1u);
  EXPECT_EQ(st.frames[0].width, 320);
  EXPECT_EQ(st.frames[0].height, 240);
  EXPECT_EQ(st.frames[0].number, 10);
}

TEST_F(InstallTest, ConvertBuildsWithPkgConfigAlone) {
  const std::string program = Dir + "convert-pc";
  TRun make = Shell(Q(TELVANE_CXX) + " -std=c++20 -o " + Q(program) + " " + Q(TELVANE_SOURCE_DIR "/examples/convert.cpp") +
                    " " + PkgConfig("--cflags --libs"));
  ASSERT_EQ(make.Status, 0) << make.Output;
  // Here the libraries' folder comes from TELVANE_LIBAV; the shared libraries of a prefix
  // outside the loader's folders from LD_LIBRARY_PATH.
  const std::string out = Dir + "converted.mkv";
  TRun convert = Shell("LD_LIBRARY_PATH=" + Q(Prefix + "/lib") + " TELVANE_LIBAV=" + Q(Prefix + "/lib/telvane/LibAV") +
                       " " + Q(program) + " " + Q(Clip) + " " + Q(out) + " -c copy < /dev/null");
  ASSERT_EQ(convert.Status, 0) << convert.Output;
  ExpectConverted(out, 1.0);
}

// ---- The Debian packages ----------------------------------------------------------------

class PackageTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Dir = TestTempDir();
    Make = Shell(Q(TELVANE_CPACK) + " --config " + Q(TELVANE_BUILD_DIR "/CPackConfig.cmake") + " -B " +
                 Q(Dir + "packages"));
    Main = Dir + "packages/telvane_" TELVANE_VERSION "_amd64.deb";
    Dev = Dir + "packages/telvane-dev_" TELVANE_VERSION "_amd64.deb";
    Unpacked = Dir + "root";
    Unpack = Shell("dpkg-deb -x " + Q(Main) + " " + Q(Unpacked) + " && dpkg-deb -x " + Q(Dev) + " " + Q(Unpacked));
    Clip = MakeClip(Dir);
  }
  void SetUp() override {
    ASSERT_EQ(Make.Status, 0) << Make.Output;
    ASSERT_EQ(Unpack.Status, 0) << Unpack.Output;
  }

  static inline std::string Dir, Main, Dev, Unpacked, Clip;
  static inline TRun Make, Unpack;
};

TEST_F(PackageTest, ContentsControlFieldsAndNoBuildPaths) {
  // The Qt programs are there when the build made them.
  const bool qt = fs::exists(TELVANE_BUILD_DIR "/bin/Jorrin");
  std::vector<std::string> main{"./usr/lib/telvane/roderuz", "./usr/lib/telvane/telvane-info",
                                "./usr/bin/roderuz -> ../lib/telvane/roderuz", "./usr/share/man/man1/roderuz.1.gz",
                                "./usr/share/man/man1/telvane-info.1.gz",
                                "./usr/share/doc/telvane/copyright", "./usr/share/doc/telvane/changelog.gz",
                                "./usr/lib/libtelvane_components.so." TELVANE_VERSION};
  for (const char *lib : {"avutil.so.59", "swscale.so.8", "swresample.so.5", "avcodec.so.61", "avformat.so.61",
                          "avfilter.so.10", "avdevice.so.61", "postproc.so.58"})
    main.push_back(std::string("./usr/lib/telvane/LibAV/lib") + lib);
  if (qt)
    for (const std::string p : {"Jorrin", "Pellumo"})
      for (const std::string &path : {"./usr/lib/telvane/" + p, "./usr/bin/" + p + " -> ../lib/telvane/" + p,
                                      "./usr/share/applications/" + p + ".desktop",
                                      "./usr/share/icons/hicolor/scalable/apps/" + p + ".svg"})
        main.push_back(path);
  if (qt)
    for (const char *page : {"./usr/share/man/man1/Jorrin.1.gz", "./usr/share/man/man1/Pellumo.1.gz"})
      main.push_back(page);
  TRun list = Shell("dpkg-deb -c " + Q(Main));
  ASSERT_EQ(list.Status, 0) << list.Output;
  for (const std::string &path : main)
    EXPECT_TRUE(Contains(list.Output, path + "\n") || Contains(list.Output, path + " ")) << path << "\n" << list.Output;
  EXPECT_FALSE(Contains(list.Output, "/include/")) << list.Output;

  TRun devList = Shell("dpkg-deb -c " + Q(Dev));
  ASSERT_EQ(devList.Status, 0) << devList.Output;
  for (const char *path : {"./usr/include/telvane/FFEncode.h", "./usr/include/telvane/LibAV/libavutil/frame.h",
                           "./usr/lib/cmake/Telvane/TelvaneConfig.cmake", "./usr/lib/cmake/Telvane/TelvaneTargets.cmake",
                           "./usr/lib/pkgconfig/telvane.pc", "./usr/lib/libtelvane_components.so ->",
                           "./usr/share/doc/telvane-dev/copyright"})
    EXPECT_TRUE(Contains(devList.Output, path)) << path << "\n" << devList.Output;
  EXPECT_FALSE(Contains(devList.Output, "CmdUtils.h")) << devList.Output;

  // Depends comes from the programs' and libraries' needs: the C library, Qt for the
  // windows, the codecs' libraries for LibAV.
  TRun info = Shell("dpkg-deb -f " + Q(Main) + " Package Version Architecture Depends");
  ASSERT_EQ(info.Status, 0) << info.Output;
  EXPECT_TRUE(Contains(info.Output, "Package: telvane\nVersion: " TELVANE_VERSION "\nArchitecture: amd64\n"))
      << info.Output;
  EXPECT_TRUE(Contains(info.Output, "Depends: ")) << info.Output;
  for (const char *dep : {"libc6", "libstdc++6", "libx264-"})
    EXPECT_TRUE(Contains(info.Output, dep)) << dep << "\n" << info.Output;
  if (qt) {
    EXPECT_TRUE(Contains(info.Output, "libqt6widgets6")) << info.Output;
  }
  TRun devInfo = Shell("dpkg-deb -f " + Q(Dev) + " Depends");
  EXPECT_EQ(devInfo.Output, "telvane (= " TELVANE_VERSION ")\n");

  // Nothing inside names the source or build tree.
  for (const char *tree : {TELVANE_SOURCE_DIR, TELVANE_BUILD_DIR}) {
    TRun grep = Shell("grep -rlF " + Q(tree) + " " + Q(Unpacked));
    EXPECT_EQ(grep.Output, "") << tree;
  }
  if (qt) {
    TRun validate = Shell("desktop-file-validate " + Q(Unpacked + "/usr/share/applications/Jorrin.desktop") + " " +
                          Q(Unpacked + "/usr/share/applications/Pellumo.desktop"));
    EXPECT_EQ(validate.Status, 0) << validate.Output;
    EXPECT_EQ(validate.Output, "");
  }
}

TEST_F(PackageTest, UnpackedProgramsRunWithTheirOwnLibAV) {
  // Started through the link in usr/bin, the program finds LibAV beside its own file.
  TRun version = Shell("env -u TELVANE_LIBAV " + Q(Unpacked + "/usr/bin/roderuz") + " -version");
  ASSERT_EQ(version.Status, 0) << version.Output;
  EXPECT_TRUE(Contains(version.Output, "Telvane version")) << version.Output;
  EXPECT_TRUE(Contains(version.Output, "libavcodec")) << version.Output;

  const std::string out = Dir + "one-second.mp4";
  TRun convert = Shell("env -u TELVANE_LIBAV " + Q(Unpacked + "/usr/lib/telvane/roderuz") + " -nostdin -i " + Q(Clip) +
                       " -t 1 -c:v mpeg4 -c:a aac " + Q(out));
  ASSERT_EQ(convert.Status, 0) << convert.Output;
  ExpectConverted(out, 1.0);
}

} // namespace
