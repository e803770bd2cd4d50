// roderuz, run as a user runs it (no terminal: stdin is /dev/null, output goes to a
// pipe): remuxing, help and errors, the overwrite rules, several tasks at once, and a
// graceful stop by SIGINT.
#include "FFUtils.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if __has_include(<QJsonDocument>)
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#endif

extern char **environ;

namespace {

using namespace std::chrono_literals;

// Where a started roderuz reads and writes, and in which folder it runs.
struct TSpawn {
  std::string Stdin = "/dev/null";
  std::string Stdout;     // a file; empty: the output pipe (with stderr)
  int StdoutFd = -1;      // instead: this descriptor (the caller closes its copy)
  std::string Dir;        // working folder; empty: the test's
  size_t OutputLimit = 0; // the output pipe is closed after this many bytes (0: never)
};

// A started roderuz whose stdout and stderr go to one pipe; stdin is /dev/null (see
// TSpawn for the other choices).
class TProgram {
public:
  explicit TProgram(const std::vector<std::string> &AArgs, const TSpawn &AIO = {}) {
    const std::string program = ProgramFolder() + "roderuz";
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : AArgs)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, AIO.Stdin.c_str(), O_RDONLY | O_NOCTTY, 0);
    if (AIO.StdoutFd >= 0)
      posix_spawn_file_actions_adddup2(&actions, AIO.StdoutFd, STDOUT_FILENO);
    else if (AIO.Stdout.empty())
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    else
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, AIO.Stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (!AIO.Dir.empty())
      posix_spawn_file_actions_addchdir_np(&actions, AIO.Dir.c_str());
    EXPECT_EQ(posix_spawn(&FPid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    // The output is collected on its own thread, so a full pipe never blocks the program.
    FReader = std::thread([this, fd = fds[0], limit = AIO.OutputLimit] {
      char buf[4096];
      ssize_t n;
      while ((limit == 0 || FOutput.size() < limit) &&
             (n = read(fd, buf, limit ? std::min(sizeof(buf), limit - FOutput.size()) : sizeof(buf))) > 0)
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

// A terminal for a program's standard input, with the lines typed in advance.
class TTerminal {
public:
  explicit TTerminal(const std::string &ATyped) {
    FMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(FMaster, 0);
    EXPECT_EQ(grantpt(FMaster), 0);
    EXPECT_EQ(unlockpt(FMaster), 0);
    FPath = ptsname(FMaster);
    // Kept open, so that what is typed waits in the terminal until the program reads it.
    FSlave = open(FPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_EQ(write(FMaster, ATyped.data(), ATyped.size()), ssize_t(ATyped.size()));
  }
  ~TTerminal() {
    close(FSlave);
    close(FMaster);
  }
  const std::string &Path() const { return FPath; }

private:
  int FMaster = -1, FSlave = -1;
  std::string FPath;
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
      {{"-bogus_option", "1"}, 8, "Unrecognized option 'bogus_option'."},
      {{"-timelimit"}, 234, "Missing argument for option 'timelimit'."},
      {{"--libav", Dir + "no-libraries", "-version"}, 1, "libavutil"},
      {{"--help"}, 0, "--cpu-budget N"},
      {{"--help"}, 0, "OUT naming them with %d\n"},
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

// The overwrite rule for every file roderuz writes: outputs (named with ':', which is no
// protocol), attachment files named by the media file, thumbnails. -y replaces, -n keeps;
// otherwise the user is asked about each existing file on a terminal, and without one the
// file is kept.
TEST_F(RoderuzTest, ExistingFilesAreOverwrittenOnlyWithConsentForEach) {
  TClipSpec attached = AVClipSpec(1.0);
  attached.attachments.emplace_back();
  std::string error;
  ASSERT_EQ(MakeMediaClip(Dir + "att.mkv", attached, &error), 0) << error;
  const std::string first = "Meeting 10:30.mkv", second = "clip_1:2.mkv", notes = "notes.txt",
                    thumb = "thumb 1:2.png";
  const std::vector<std::string> outputs{"-i", "in.mkv", "-c", "copy", first, "-c", "copy", second};
  const std::vector<std::string> attachment{"-dump_attachment:t", "", "-i", "att.mkv", "-f", "null", "-"};
  const std::vector<std::string> thumbnail{"--thumbnail", "0.5", "in.mkv", thumb};
  auto with = [](std::vector<std::string> AArgs, const std::string &AFlag) {
    AArgs.insert(AArgs.begin(), AFlag);
    return AArgs;
  };
  auto question = [](const std::string &AFile) { return "File '" + AFile + "' already exists. Overwrite? [y/N] "; };
  const struct {
    std::vector<std::string> Args;
    const char *Typed; // answers on a terminal; none: no terminal
    int Status;
    std::vector<std::string> Shown, Kept, Replaced;
  } cases[] = {
      {outputs, nullptr, 1, {"File '" + first + "' already exists. Exiting."}, {first, second}, {}},
      {with(outputs, "-n"), nullptr, 1, {"already exists"}, {first, second}, {}},
      {with(outputs, "-y"), nullptr, 0, {}, {}, {first, second}},
      {outputs, "y\nn\n", 1, {question(first), question(second), "Not overwriting - exiting"}, {second}, {}},
      {outputs, "y\ny\n", 0, {question(first), question(second)}, {}, {first, second}},
      {attachment, nullptr, 1, {"File '" + notes + "' already exists. Exiting."}, {notes}, {}},
      {attachment, "n\n", 1, {question(notes)}, {notes}, {}},
      {with(attachment, "-y"), nullptr, 0, {}, {}, {notes}},
      {thumbnail, nullptr, 1, {"File '" + thumb + "' already exists. Exiting."}, {thumb}, {}},
      {with(thumbnail, "-n"), nullptr, 1, {"already exists"}, {thumb}, {}},
      {thumbnail, "y\n", 0, {question(thumb)}, {}, {thumb}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args) + (c.Typed ? " typed " + std::string(c.Typed) : ""));
    for (const std::string &name : {first, second, notes, thumb})
      std::ofstream(Dir + name) << "keep me";
    std::unique_ptr<TTerminal> terminal(c.Typed ? new TTerminal(c.Typed) : nullptr);
    TSpawn io;
    io.Stdin = terminal ? terminal->Path() : "/dev/null";
    io.Dir = Dir;
    TProgram program(c.Args, io);
    EXPECT_EQ(program.Wait(), c.Status) << program.Output();
    for (const std::string &shown : c.Shown)
      EXPECT_TRUE(Contains(program.Output(), shown)) << shown << "\n" << program.Output();
    for (const std::string &name : c.Kept)
      EXPECT_TRUE(ReadFileBytes(Dir + name) == "keep me") << name << " was replaced";
    for (const std::string &name : c.Replaced)
      if (name == notes)
        EXPECT_EQ(ReadFileBytes(Dir + name), TClipAttachment().data);
      else if (name == thumb)
        EXPECT_EQ(ReadFileBytes(Dir + name).compare(0, 4, "\x89PNG"), 0);
      else
        EXPECT_EQ(Packets(Dir + name), Packets(Clip)) << name;
  }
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
  EXPECT_EQ(missing.Status, 254); // ENOENT's low byte, as the classic tool exits
  EXPECT_TRUE(Contains(missing.Output, "No such file or directory")) << missing.Output;
}

// An output whose format writes no file (-f null) is never a file to keep: /dev/null or an
// existing file of that name runs with -n, without a terminal, and on a terminal without
// a question; the file stays as it was.
TEST_F(RoderuzTest, OutputsThatOpenNoFileNeedNoConsent) {
  const std::string kept = Dir + "kept.txt";
  std::ofstream(kept) << "mine";
  TTerminal terminal("n\n");
  TSpawn onTerminal;
  onTerminal.Stdin = terminal.Path();
  const struct {
    std::vector<std::string> Flags;
    std::string Output;
    const TSpawn *IO;
  } cases[] = {
      {{}, "/dev/null", nullptr},
      {{"-n"}, "/dev/null", nullptr},
      {{"-n"}, kept, nullptr},
      {{}, kept, &onTerminal},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.Flags;
    args.insert(args.end(), {"-hide_banner", "-i", Clip, "-f", "null"});
    args.push_back(c.Output);
    TProgram program(args, c.IO ? *c.IO : TSpawn{});
    const int status = program.Wait();
    SCOPED_TRACE(c.Output + (c.IO ? " (terminal)" : ""));
    EXPECT_EQ(status, 0) << program.Output();
    EXPECT_FALSE(Contains(program.Output(), "already exists")) << program.Output();
  }
  EXPECT_EQ(ReadFileBytes(kept), "mine");
}

// The line with a task's command line belongs with the banner: shown with it, hidden with
// it, and shown again at -v verbose.
TEST_F(RoderuzTest, CommandLineIsShownWithTheBanner) {
  const struct {
    std::vector<std::string> Flags;
    bool Shown;
  } cases[] = {
      {{}, true},
      {{"-hide_banner"}, false},
      {{"-hide_banner", "-v", "verbose"}, true},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.Flags;
    args.insert(args.end(), {"-i", Clip, "-f", "null", "-"});
    TResult r = RunProgram(args);
    SCOPED_TRACE(c.Flags.empty() ? "banner" : c.Flags.back());
    EXPECT_EQ(r.Status, 0) << r.Output;
    const size_t line = r.Output.find("ParseOptions: ");
    EXPECT_EQ(line != std::string::npos, c.Shown) << r.Output;
    if (c.Flags.empty()) {
      EXPECT_LT(r.Output.find("Telvane version"), line) << r.Output;
    }
  }
}

// "-" names standard input and standard output, for inputs and outputs alike.
TEST_F(RoderuzTest, DashReadsStandardInputAndWritesStandardOutput) {
  const std::string output = Dir + "piped.mkv";
  TSpawn io;
  io.Stdin = Clip;
  io.Stdout = output;
  TProgram program({"-v", "error", "-f", "matroska", "-i", "-", "-c", "copy", "-f", "matroska", "-"}, io);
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

// A command line that fails ends with the low byte of its error code, whether it fails
// while it is read or while it runs; of several tasks, the first failed one's, and the
// others still run to their end.
TEST_F(RoderuzTest, AFailedCommandLineExitsWithItsErrorCode) {
  const std::vector<std::string> full{"-i", Clip, "-c", "copy", "-f", "matroska", "-y", "/dev/full"};
  std::vector<std::string> several{"--tasks", "2", "--", "-i", Clip, "-c", "copy", "-y", Dir + "a.mkv", "--"};
  several.insert(several.end(), full.begin(), full.end());
  for (const std::string &a : {std::string("--"), std::string("-i"), Clip, std::string("-c"), std::string("copy"),
                               std::string("-y"), Dir + "b.mkv"})
    several.push_back(a);
  const struct {
    std::vector<std::string> Args;
    int Status;
  } cases[] = {
      {{"-i", Clip, "-c:v", "nosuch", Dir + "out.mkv"}, 8},  // AVERROR_ENCODER_NOT_FOUND
      {{"-i", Clip, "-map", "0:v:5", Dir + "out.mkv"}, 234}, // EINVAL
      {full, 228},                                           // ENOSPC while the task runs
      {several, 228},
  };
  for (const auto &c : cases) {
    TResult r = RunProgram(c.Args);
    EXPECT_EQ(r.Status, c.Status) << ::testing::PrintToString(c.Args) << "\n" << r.Output;
  }
  EXPECT_EQ(Packets(Dir + "a.mkv"), Packets(Clip));
  EXPECT_EQ(Packets(Dir + "b.mkv"), Packets(Clip));
}

// A reader that goes away ("| head -c") fails only the output it read; the other output
// is complete, and a log nobody reads any more does not end the run.
TEST_F(RoderuzTest, AReaderThatGoesAwayFailsOnlyItsOutput) {
  const std::string second = Dir + "second.mkv";
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The piped output is several times larger than the pipe holds.
  TSpawn pipedIO;
  pipedIO.StdoutFd = fds[1];
  TProgram piped({"-i", Clip, "-map", "0:v", "-c:v", "mpeg4", "-q:v", "1", "-s", "640x480", "-f", "matroska", "-",
                  "-c", "copy", second},
                 pipedIO);
  close(fds[1]);
  std::string head;
  char buf[4096];
  for (ssize_t n; head.size() < 16384 && (n = read(fds[0], buf, sizeof(buf))) > 0;)
    head.append(buf, size_t(n));
  close(fds[0]);
  EXPECT_EQ(piped.Wait(), 224) << piped.Output(); // EPIPE
  EXPECT_TRUE(Contains(piped.Output(), "Broken pipe")) << piped.Output();
  EXPECT_EQ(Packets(second), Packets(Clip));

  TSpawn loggedIO;
  loggedIO.OutputLimit = 50; // "2>&1 | head -c 50"
  TProgram logged({"-y", "-i", Clip, "-c", "copy", second}, loggedIO);
  EXPECT_EQ(logged.Wait(), 0);
  EXPECT_EQ(Packets(second), Packets(Clip));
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
    std::string message;
  } bad[] = {
      {{"--thumbnail", "30", Clip, Dir + "late.png"}, "stream eof reached."},
      {{"--thumbnail", "1", Dir + "none.mkv", Dir + "none.png"}, Dir + "none.mkv: No such file or directory"},
      {{"--thumbnail", "soon", Clip, Dir + "soon.png"}, "Invalid time: soon"},
      {{"--thumbnail", "1", Clip, Dir + "at.jpg"}, "Output must be a local .png or .bmp file"},
  };
  for (const auto &c : bad) {
    TResult r = RunProgram(c.args);
    EXPECT_EQ(r.Status, 1) << c.args[1];
    EXPECT_TRUE(Contains(r.Output, c.message)) << r.Output;
    EXPECT_FALSE(std::filesystem::exists(c.args.back())) << c.args.back();
  }
  // A missing input of --info: the message names it, and no description comes.
  TResult missing = RunProgram({"--info", Dir + "none.mkv"});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_TRUE(Contains(missing.Output, Dir + "none.mkv: No such file or directory")) << missing.Output;
  EXPECT_FALSE(Contains(missing.Output, "Duration")) << missing.Output;
}

#if __has_include(<QJsonDocument>)
// The JSON form of --info parses as JSON and says what the text says: format, duration,
// bit rate, tags, chapters and each stream's line.
TEST_F(RoderuzTest, InfoAsJsonSaysWhatTheTextSays) {
  TClipSpec spec = AVClipSpec(2.0, "mpeg4", "aac");
  spec.metadata = {{"title", "A \"quoted\" title\\ with a back-slash"}, {"comment", "two\nlines"}};
  spec.chapters = {{0, 1000, "First"}, {1000, 2000, "Second"}};
  spec.audio[0].tags.language = "fra";
  std::string error;
  ASSERT_EQ(MakeMediaClip(Dir + "tagged.mkv", spec, &error), 0) << error;
  TResult text = RunProgram({"--info", Dir + "tagged.mkv"});
  ASSERT_EQ(text.Status, 0) << text.Output;
  TProgram program({"--info", "--json", Dir + "tagged.mkv"}, TSpawn{.Stdout = Dir + "info.json"});
  ASSERT_EQ(program.Wait(), 0) << program.Output();
  QJsonParseError parseError;
  const QJsonDocument doc =
      QJsonDocument::fromJson(QByteArray::fromStdString(ReadFileBytes(Dir + "info.json")), &parseError);
  ASSERT_EQ(parseError.error, QJsonParseError::NoError) << parseError.errorString().toStdString();
  const QJsonObject info = doc.object();
  auto has = [&](const std::string &ALine) { return Contains(text.Output, ALine + "\n"); };
  EXPECT_TRUE(has("File Name: " + info["file"].toString().toStdString()));
  EXPECT_TRUE(has("Format Name: " + info["format"].toString().toStdString()));
  EXPECT_TRUE(has("Format Long Name: " + info["format_long_name"].toString().toStdString()));
  EXPECT_EQ(info["metadata"]["title"].toString().toStdString(), spec.metadata["title"]);
  EXPECT_EQ(info["metadata"]["COMMENT"].toString().toStdString(), spec.metadata["comment"]); // as matroska keeps it
  EXPECT_TRUE(has(QString::asprintf("  %-16s: %s", "title", spec.metadata["title"].c_str()).toStdString()));
  // "Duration: 00:00:02.005, start: 0.000000, bitrate: N kb/s" (the text adds 5 ms before it
  // cuts to milliseconds)
  const qint64 us = std::llround(info["duration"].toDouble() * 1e6) + 5000;
  const std::string clock =
      QString::asprintf("Duration: %02lld:%02d:%02d.%03d, start: %.6f, bitrate: %lld kb/s", us / 3600000000,
                        int(us / 60000000 % 60), int(us / 1000000 % 60), int(us / 1000 % 1000),
                        info["start_time"].toDouble(), qint64(info["bit_rate"].toDouble()) / 1000)
          .toStdString();
  EXPECT_TRUE(has(clock)) << clock << "\n" << text.Output;
  const QJsonArray chapters = info["chapters"].toArray();
  ASSERT_EQ(chapters.size(), 2);
  for (int i = 0; i < 2; i++)
    EXPECT_TRUE(has(QString::asprintf("Chapter #%d: start %.6f, end %.6f", i, chapters[i]["start"].toDouble(),
                                      chapters[i]["end"].toDouble())
                        .toStdString()));
  EXPECT_EQ(chapters[1]["metadata"]["title"].toString(), "Second");
  const QJsonArray streams = info["streams"].toArray();
  ASSERT_EQ(streams.size(), 2);
  for (const QJsonValue &st : streams) {
    SCOPED_TRACE(st["index"].toInt());
    // "  Stream #0(fra), 1/1000: Audio: aac (LC), 44100 Hz, stereo, fltp, ..."
    std::string line = "  Stream #" + std::to_string(st["index"].toInt());
    if (!st["language"].isNull())
      line += "(" + st["language"].toString().toStdString() + ")";
    line += ", " + st["time_base"].toString().toStdString() + ": " + st["description"].toString().toStdString();
    EXPECT_TRUE(Contains(text.Output, line)) << line << "\n" << text.Output;
    if (st["type"] == "video") {
      EXPECT_EQ(st["width"].toInt(), 320);
      EXPECT_EQ(st["height"].toInt(), 240);
      EXPECT_EQ(st["avg_frame_rate"].toString(), "25/1");
      EXPECT_TRUE(Contains(line, st["pix_fmt"].toString().toStdString()));
    } else {
      EXPECT_EQ(st["type"].toString(), "audio");
      EXPECT_EQ(st["language"].toString(), "fra");
      EXPECT_EQ(st["sample_rate"].toInt(), 44100);
      EXPECT_EQ(st["channels"].toInt(), 2);
      EXPECT_TRUE(Contains(line, st["channel_layout"].toString().toStdString()));
    }
    EXPECT_TRUE(st["disposition"].isArray());
  }
}
#endif

// Several times are written from one open of the file, each into its numbered name; a
// name without %d for them is refused before anything is written.
TEST_F(RoderuzTest, SeveralThumbnailsFromOneOpen) {
  TResult r = RunProgram({"--thumbnail", "0.2,0.52,0.04", Clip, Dir + "at%d.png"});
  ASSERT_EQ(r.Status, 0) << r.Output;
  const int numbers[] = {5, 13, 1};
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const std::string out = Dir + "at" + std::to_string(i + 1) + ".png";
    EXPECT_TRUE(Contains(r.Output, out + ": picture of 320x240")) << r.Output;
    TMediaSummary summary;
    ASSERT_EQ(ReadMediaSummary(out, summary, nullptr, true), 0);
    ASSERT_EQ(summary.streams.at(0).frames.size(), 1u);
    EXPECT_EQ(summary.streams[0].frames[0].number, numbers[i]);
  }
  TResult unnamed = RunProgram({"--thumbnail", "0.2,0.4", Clip, Dir + "same.png"});
  EXPECT_EQ(unnamed.Status, 1);
  EXPECT_TRUE(Contains(unnamed.Output, "needs %d")) << unnamed.Output;
  EXPECT_FALSE(std::filesystem::exists(Dir + "same.png"));
}

// A PNG of AWidth x AHeight gray pixels in a few bytes: the header declares the size, the
// picture data is empty.
std::string DeclaredPNG(uint32_t AWidth, uint32_t AHeight) {
  auto be32 = [](uint32_t AValue) {
    return std::string{char(AValue >> 24), char(AValue >> 16), char(AValue >> 8), char(AValue)};
  };
  auto chunk = [&](const std::string &AType, const std::string &AData) {
    uint32_t crc = 0xffffffff;
    for (unsigned char b : AType + AData) {
      crc ^= b;
      for (int k = 0; k < 8; k++)
        crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
    }
    return be32(uint32_t(AData.size())) + AType + AData + be32(~crc);
  };
  const std::string header = be32(AWidth) + be32(AHeight) + std::string("\x08\x00\x00\x00\x00", 5);
  const std::string emptyZlib("\x78\x01\x01\x00\x00\xff\xff\x00\x00\x00\x01", 11);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", emptyZlib) + chunk("IEND", "");
}

// A thumbnail is written whole or not at all: a target it cannot replace (here a folder by
// that name) stays as it was, and a picture larger than a thumbnail may be is refused
// before it is decoded; nothing of the run stays behind.
TEST_F(RoderuzTest, AThumbnailIsWrittenWholeOrNotAtAll) {
  std::filesystem::create_directory(Dir + "keep.png");
  std::ofstream(Dir + "huge.png", std::ios::binary) << DeclaredPNG(16000, 16000);
  const struct {
    std::vector<std::string> Args;
    const char *Shown;
  } cases[] = {
      {{"--thumbnail", "0.5", Clip, Dir + "keep.png"}, "already exists"},
      {{"-y", "--thumbnail", "0.5", Clip, Dir + "keep.png"}, "keep.png: Is a directory"},
      {{"--thumbnail", "0", Dir + "huge.png", Dir + "huge.bmp"}, "16000x16000 exceeds specified max pixel count"},
  };
  for (const auto &c : cases) {
    TResult r = RunProgram(c.Args);
    EXPECT_EQ(r.Status, 1) << r.Output;
    EXPECT_TRUE(Contains(r.Output, c.Shown)) << r.Output;
  }
  EXPECT_TRUE(std::filesystem::is_directory(Dir + "keep.png"));
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(Dir))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"in.mkv", "keep.png", "huge.png"}));
}
