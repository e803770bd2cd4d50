// roderuz, run as a user runs it (no terminal: stdin is /dev/null, output goes to a
// pipe): remuxing, help and errors, the overwrite rules, several tasks at once, and a
// graceful stop by SIGINT.
#include "FFUtils.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using namespace std::chrono_literals;

// A started roderuz whose stdout and stderr go to one pipe; stdin is /dev/null. With
// AStdin or AStdout, standard input is read from that file or standard output written to it.
class TProgram {
public:
  explicit TProgram(const std::vector<std::string> &AArgs, const std::string &AStdin = "/dev/null",
                    const std::string &AStdout = "") {
    const std::string program = ProgramFolder() + "roderuz";
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : AArgs)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, AStdin.c_str(), O_RDONLY, 0);
    if (AStdout.empty())
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    else
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, AStdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    EXPECT_EQ(posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    // The output is collected on its own thread, so a full pipe never blocks the program.
    FReader = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof(buf))) > 0)
        FOutput.append(buf, size_t(n));
      close(fd);
    });
  }
  ~TProgram() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      Wait();
    }
  }

  void Signal(int ASignal) { kill(FPid, ASignal); }

  // Exit status (-1 when it did not exit normally); the output is complete afterwards.
  int Wait() {
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
    FReader.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string &Output() const { return FOutput; }

private:
  pid_t FPid = -1;
  std::thread FReader;
  std::string FOutput;
};

struct TResult {
  int Status;
  std::string Output;
};

TResult RunProgram(const std::vector<std::string> &AArgs) {
  TProgram program(AArgs);
  int status = program.Wait();
  return {status, program.Output()};
}

bool Contains(const std::string &AText, const std::string &APart) { return AText.find(APart) != std::string::npos; }

std::string ReadFile(const std::string &APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class RoderuzTest : public ::testing::Test {
protected:
  void SetUp() override {
    EnsureLibAV();
    Dir = TestTempDir();
    Clip = Dir + "in.mkv";
    std::string error;
    ASSERT_EQ(MakeMediaClip(Clip, AVClipSpec(1.0), &error), 0) << error;
  }
  // Packets of AFile read to its end; -1 when it cannot be read.
  static int64_t Packets(const std::string &AFile) {
    TMediaSummary summary;
    std::string error;
    if (ReadMediaSummary(AFile, summary, &error) < 0) {
      ADD_FAILURE() << AFile << ": " << error;
      return -1;
    }
    int64_t n = 0;
    for (const TStreamSummary &st : summary.streams)
      n += int64_t(st.packets.size());
    return n;
  }
  std::string Dir, Clip;
};

TEST_F(RoderuzTest, HelpListingsAndErrorsReadAsTheEngines) {
  struct {
    std::vector<std::string> Args;
    int Status;
    std::string Expected;
  } cases[] = {
      {{"-h"}, 0, "Getting help:"},
      {{"-version"}, 0, "Telvane version"},
      {{"-hide_banner", "-formats"}, 0, "matroska"},
      {{"-L"}, 0, "libavutil"},
      {{"-buildconf"}, 0, "configuration:"},
      {{"-bogus_option", "1"}, 1, "Unrecognized option 'bogus_option'"},
      {{"-timelimit"}, 1, "Missing argument for option 'timelimit'"},
      {{"--libav", Dir + "no-libraries", "-version"}, 1, "libavutil"},
      {{"--help"}, 0, "--cpu-budget N"},
      {{"--cpu-budget", "0", "-version"}, 1, "usage: roderuz"},
      {{"--cpu-budget", "2", "-hide_banner", "-version"}, 0, "Telvane version"},
  };
  for (const auto &c : cases) {
    TResult r = RunProgram(c.Args);
    EXPECT_EQ(r.Status, c.Status) << c.Args[0] << "\n" << r.Output;
    EXPECT_TRUE(Contains(r.Output, c.Expected)) << c.Args[0] << "\n" << r.Output;
  }
  // -hide_banner drops the banner; -version shows the version text once.
  EXPECT_FALSE(Contains(RunProgram({"-hide_banner", "-formats"}).Output, "Telvane version"));
  const std::string version = RunProgram({"-version"}).Output;
  EXPECT_EQ(version.find("Telvane version"), version.rfind("Telvane version")) << version;
}

TEST_F(RoderuzTest, ExistingOutputIsOverwrittenOnlyWithConsent) {
  const std::string output = Dir + "out.mkv";
  std::ofstream(output) << "keep me";
  TResult refused = RunProgram({"-i", Clip, "-c", "copy", output});
  EXPECT_EQ(refused.Status, 1);
  EXPECT_TRUE(Contains(refused.Output, "File '" + output + "' already exists. Exiting.")) << refused.Output;
  EXPECT_EQ(ReadFile(output), "keep me");

  TResult never = RunProgram({"-n", "-i", Clip, "-c", "copy", output});
  EXPECT_NE(never.Status, 0);
  EXPECT_TRUE(Contains(never.Output, "already exists")) << never.Output;
  EXPECT_EQ(ReadFile(output), "keep me");

  TResult forced = RunProgram({"-y", "-i", Clip, "-c", "copy", output});
  EXPECT_EQ(forced.Status, 0) << forced.Output;
  EXPECT_EQ(Packets(output), Packets(Clip));
}

TEST_F(RoderuzTest, RemuxCopiesEveryPacketAndReportsItsCost) {
  // A name with blanks and quotes reaches the engine unchanged.
  const std::string output = Dir + "out \"copy\".mkv";
  TResult r = RunProgram({"-hide_banner", "-nostdin", "-benchmark", "-i", Clip, "-c", "copy", output});
  EXPECT_EQ(r.Status, 0) << r.Output;
  EXPECT_EQ(Packets(output), Packets(Clip));
  EXPECT_TRUE(Contains(r.Output, "bench: utime=")) << r.Output;
  EXPECT_TRUE(Contains(r.Output, "bench: maxrss=")) << r.Output;
  EXPECT_FALSE(Contains(r.Output, "Telvane version")) << r.Output;

  TResult missing = RunProgram({"-i", Dir + "missing.mkv", Dir + "out.mkv"});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_TRUE(Contains(missing.Output, "No such file or directory")) << missing.Output;
}

// "-" names standard input and standard output, for inputs and outputs alike.
TEST_F(RoderuzTest, DashReadsStandardInputAndWritesStandardOutput) {
  const std::string output = Dir + "piped.mkv";
  TProgram program({"-v", "error", "-f", "matroska", "-i", "-", "-c", "copy", "-f", "matroska", "-"}, Clip, output);
  EXPECT_EQ(program.Wait(), 0) << program.Output();
  EXPECT_EQ(Packets(output), Packets(Clip));
  EXPECT_FALSE(std::filesystem::exists("-"));
}

// A quiet log hides the progress figures unless -stats asks for them; the last of -stats
// and -nostats counts.
TEST_F(RoderuzTest, QuietRunsEndWithTheirFiguresOnlyWithStats) {
  const struct {
    std::vector<std::string> Options;
    bool Figures;
  } cases[] = {
      {{"-v", "error"}, false},
      {{"-v", "error", "-stats"}, true},
      {{"-v", "error", "-stats", "-nostats"}, false},
      {{"-nostats"}, true}, // the info level shows the engine's own last line
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.Options;
    for (const std::string &a : {std::string("-y"), std::string("-i"), Clip, std::string("-c"), std::string("copy"),
                                 Dir + "out.mkv"})
      args.push_back(a);
    TResult r = RunProgram(args);
    EXPECT_EQ(r.Status, 0) << r.Output;
    EXPECT_EQ(Contains(r.Output, "time=00:00:0"), c.Figures) << ::testing::PrintToString(c.Options) << r.Output;
  }
}

TEST_F(RoderuzTest, SeveralTasksRunTogetherAndNameTheirLines) {
  std::vector<std::string> args{"--tasks", "2"};
  for (int i = 0; i < 3; i++)
    for (const std::string &a : {std::string("--"), std::string("-i"), Clip, std::string("-c"), std::string("copy"),
                                 Dir + "out" + std::to_string(i) + ".mkv"})
      args.push_back(a);
  TResult r = RunProgram(args);
  EXPECT_EQ(r.Status, 0) << r.Output;
  const int64_t packets = Packets(Clip);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(Packets(Dir + "out" + std::to_string(i) + ".mkv"), packets);
    EXPECT_TRUE(Contains(r.Output, "[#" + std::to_string(i) + "] ")) << r.Output;
  }
}

TEST_F(RoderuzTest, InterruptStopsGracefullyAndLeavesACompleteFile) {
  const std::string output = Dir + "out.mkv";
  TProgram program({"-re", "-stream_loop", "-1", "-i", Clip, "-c", "copy", output});
  // Wait for the output to grow, then interrupt.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (FileSize(output) < 4096 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  ASSERT_GE(FileSize(output), 4096);
  const auto stopAt = std::chrono::steady_clock::now();
  program.Signal(SIGINT);
  const int status = program.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 10s);
  EXPECT_EQ(status, 255) << program.Output();
  EXPECT_TRUE(Contains(program.Output(), "received signal 2")) << program.Output();
  EXPECT_GT(Packets(output), 0);
}

} // namespace

TEST_F(RoderuzTest, InfoAndThumbnailGoThroughTheDecoder) {
  TResult info = RunProgram({"--info", Clip});
  EXPECT_EQ(info.Status, 0) << info.Output;
  EXPECT_TRUE(Contains(info.Output, "File Name: " + Clip + "\nFormat Name: matroska,webm\n")) << info.Output;
  EXPECT_TRUE(Contains(info.Output, "  Stream #1")) << info.Output;
  EXPECT_FALSE(Contains(info.Output, "version")) << info.Output; // no banner

  // The exact picture at the time, in either format (the clip has 25 pictures a second);
  // after the last picture's start but within the clip, the last picture.
  const struct {
    const char *Name, *Time;
    int Number;
    const char *Shown;
  } good[] = {
      {"at.png", "0.52", 13, "at.png: picture of 320x240 at 00:00:00.52"},
      {"at.bmp", "0.52", 13, "at.bmp: picture of 320x240 at 00:00:00.52"},
      {"last.png", "0.99", 24, "last.png: picture of 320x240 at 00:00:00.96"},
  };
  for (const auto &c : good) {
    SCOPED_TRACE(c.Name);
    const std::string out = Dir + c.Name;
    TResult r = RunProgram({"--thumbnail", c.Time, Clip, out});
    ASSERT_EQ(r.Status, 0) << r.Output;
    EXPECT_TRUE(Contains(r.Output, c.Shown)) << r.Output;
    TMediaSummary summary;
    ASSERT_EQ(ReadMediaSummary(out, summary, nullptr, true), 0);
    ASSERT_EQ(summary.streams.at(0).frames.size(), 1u);
    EXPECT_EQ(summary.streams[0].frames[0].number, c.Number);
    EXPECT_EQ(summary.streams[0].frames[0].width, 320);
  }
  // Past the end, a missing input, a bad time or output kind: a message and no file.
  const struct {
    std::vector<std::string> args;
    const char *message;
  } bad[] = {
      {{"--thumbnail", "30", Clip, Dir + "late.png"}, "stream eof reached."},
      {{"--thumbnail", "1", Dir + "none.mkv", Dir + "none.png"}, "No such file or directory"},
      {{"--thumbnail", "soon", Clip, Dir + "soon.png"}, "Invalid time: soon"},
      {{"--thumbnail", "1", Clip, Dir + "at.jpg"}, "Output must be a .png or .bmp file"},
      {{"--info", Dir + "none.mkv"}, "No such file or directory"},
  };
  for (const auto &c : bad) {
    TResult r = RunProgram(c.args);
    EXPECT_EQ(r.Status, 1) << c.args[1];
    EXPECT_TRUE(Contains(r.Output, c.message)) << r.Output;
    EXPECT_FALSE(std::filesystem::exists(c.args.back())) << c.args.back();
  }
}
