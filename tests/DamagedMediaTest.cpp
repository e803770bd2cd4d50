// Damaged media: valid clips of the common containers cut short at their header, first
// packet, middle and index, overwritten in the header and the middle, empty, named with
// another container's extension, and declaring absurd sizes, made at test time. Each goes
// through the decoder component (open, information, decode, exact seek, step back, audio)
// and through roderuz (--info, --thumbnail and a transcode task): each ends within its
// bound with a message or a best-effort result, never a crash or a hang, and leaves no
// thumbnail or output file that does not read back to its end. And a disk that fills
// during a task (a small tmpfs, when the test runs as root). And a codec that crashes on
// a marked file, which with --isolate ends only its own task.
#include "FFDecode.h"
#include "FFUtils.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr bool Sanitized = TestSanitized;
// The sanitizer builds run several times slower.
constexpr auto ProgramLimit = Sanitized ? 120s : 30s;

struct TRun {
  int Status = -1; // exit status; -1 killed after the limit, -2 - signal when a signal ended it
  std::string Output;
};

// Runs AProgram (roderuz when empty) with AArgs (stdin /dev/null, stdout and stderr into
// a file), killing it after the limit.
TRun RunRoderuz(const std::vector<std::string> &AArgs, const std::string &ALog, const std::string &AProgram = "") {
  const std::string program = AProgram.empty() ? ProgramFolder() + "roderuz" : AProgram;
  std::vector<char *> argv{const_cast<char *>(program.c_str())};
  for (const std::string &a : AArgs)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, ALog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  TRun run;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return run;
  }
  int status = 0;
  if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ProgramLimit)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    run.Status = -1;
  } else
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -2 - WTERMSIG(status);
  run.Output = ReadFileBytes(ALog);
  return run;
}

// A damaged copy of a clip.
struct TDamaged {
  std::string Name; // file name in the test folder
  std::string Path;
};

class DamagedMediaTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    EnsureLibAV();
    Dir = TestTempDir();
    Files = MakeDamaged();
  }
  static std::vector<TDamaged> MakeDamaged();
  static std::string Dir;
  static std::vector<TDamaged> Files;
};

std::string DamagedMediaTest::Dir;
std::vector<TDamaged> DamagedMediaTest::Files;

// The offset just before the first occurrence of AMarker after AFrom (AFallback when absent).
size_t Before(const std::string &ABytes, const std::string &AMarker, size_t AFallback, size_t AFrom = 0) {
  const size_t at = ABytes.find(AMarker, AFrom);
  return at == std::string::npos ? AFallback : at;
}

std::vector<TDamaged> DamagedMediaTest::MakeDamaged() {
  std::vector<TDamaged> files;
  auto add = [&](const std::string &AName, const std::string &ABytes) {
    files.push_back({AName, Dir + AName});
    WriteFileBytes(Dir + AName, ABytes);
  };
  struct TContainer {
    const char *Ext;
    bool Video;
    std::string FirstPacket, Index; // markers: where packets start, where the index starts
  };
  const TContainer containers[] = {
      {"mp4", true, "mdat", "moov"},
      {"mkv", true, std::string("\x1f\x43\xb6\x75", 4), std::string("\x1c\x53\xbb\x6b", 4)},
      {"ts", true, "", ""},
      {"avi", true, "movi", "idx1"},
      {"mp3", false, "", ""},
      {"wav", false, "data", ""},
  };
  for (const TContainer &c : containers) {
    TClipSpec spec = AVClipSpec(1.0, "", "", 160, 128);
    if (!c.Video)
      spec.video.clear();
    const std::string clip = Dir + "clip." + c.Ext;
    std::string error;
    EXPECT_EQ(MakeMediaClip(clip, spec, &error), 0) << c.Ext << ": " << error;
    const std::string bytes = ReadFileBytes(clip);
    const size_t size = bytes.size();
    const std::string ext = std::string(".") + c.Ext;
    const size_t first = c.FirstPacket.empty() ? size / 10 : Before(bytes, c.FirstPacket, size / 10) + 64;
    const size_t index = c.Index.empty() ? size * 9 / 10 : Before(bytes, c.Index, size * 9 / 10, size / 2);
    add(std::string("cut-header") + ext, bytes.substr(0, 32));
    add(std::string("cut-first-packet") + ext, bytes.substr(0, first));
    add(std::string("cut-middle") + ext, bytes.substr(0, size / 2));
    add(std::string("cut-index") + ext, bytes.substr(0, index));
    std::string header = bytes;
    for (size_t i = 8; i < 40 && i < size; i++)
      header[i] = char(0xa5);
    add(std::string("bad-header") + ext, header);
    std::string middle = bytes;
    uint32_t x = 12345;
    for (size_t i = size / 2; i < size / 2 + 4096 && i < size; i++) {
      x = x * 1103515245 + 12345;
      middle[i] = char(x >> 16);
    }
    add(std::string("bad-middle") + ext, middle);
  }
  add("empty.mp4", "");
  // Another container's bytes under a name that promises something else.
  add("matroska-named.mp4", ReadFileBytes(Dir + "clip.mkv"));
  add("mp4-named.mp3", ReadFileBytes(Dir + "clip.mp4"));
  // Absurd declarations: a 65535x65535 picture (the Matroska track's sizes of a 320x256
  // clip, two bytes each), a sample rate of 0 and a sample count far beyond the file (WAV).
  std::string error;
  EXPECT_EQ(MakeMediaClip(Dir + "big.mkv", AVClipSpec(0.5, "", "", 320, 256), &error), 0) << error;
  std::string huge = ReadFileBytes(Dir + "big.mkv");
  for (const char *size : {"\xb0\x82\x01\x40", "\xba\x82\x01\x00"}) {
    const size_t at = huge.find(std::string(size, 4));
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos)
      huge.replace(at + 2, 2, "\xff\xff");
  }
  add("huge-picture.mkv", huge);
  const std::string wav = ReadFileBytes(Dir + "clip.wav");
  const size_t fmt = wav.find("fmt ");
  const size_t data = wav.find("data");
  if (fmt != std::string::npos && data != std::string::npos) {
    std::string rate0 = wav;
    rate0.replace(fmt + 12, 4, std::string(4, '\0'));
    add("rate0.wav", rate0);
    std::string count = wav;
    count.replace(data + 4, 4, "\xf0\xff\xff\x7f");
    count.replace(4, 4, "\xf0\xff\xff\x7f");
    add("huge-count.wav", count);
  }
  return files;
}

// The decoder component on every file: each request ends with an answer or a message.
TEST_F(DamagedMediaTest, TheDecoderAnswersOrSaysWhy) {
  for (const TDamaged &f : Files) {
    SCOPED_TRACE(f.Name);
    const auto start = std::chrono::steady_clock::now();
    TRIRovider dec;
    if (!dec.LoadFile(f.Path)) {
      EXPECT_FALSE(dec.LastErrMsg().empty());
      continue;
    }
    EXPECT_FALSE(dec.FileInfoText().empty());
    if (dec.VideoStreamCount() > 0) {
      for (int i = 0; i < 100 && dec.Decode(-1); i++) {
        const TFrameInfo &pic = dec.FrameInfo();
        EXPECT_TRUE(pic.Ready && pic.Width > 0 && pic.Height > 0);
      }
      if (!dec.DecodeAt(500000))
        EXPECT_FALSE(dec.LastErrMsg().empty());
      else if (!dec.DecodePreviousFrame(-1))
        EXPECT_FALSE(dec.LastErrMsg().empty());
      if (dec.Seek(300000, sfBackward))
        dec.Decode(-1);
    }
    if (dec.AudioStreamCount() > 0) {
      uint8_t buffer[8192];
      for (int i = 0; i < 100 && dec.ReadAudio(buffer, sizeof(buffer)) >= 0; i++) {
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, ProgramLimit);
  }
}

// roderuz: --info, --thumbnail and a transcode end with 0 or 1 (never a signal or the
// limit); a thumbnail or output that stays reads back to its end. Three files at a time;
// under the sanitizers every second file (each kind of damage still in three containers).
TEST_F(DamagedMediaTest, RoderuzEndsWithAMessageAndLeavesOnlyWholeFiles) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next++) < Files.size();) {
      if (Sanitized && (k + k / 6) % 2) // six kinds of damage per container
        continue;
      const TDamaged &f = Files[k];
      SCOPED_TRACE(f.Name);
      const std::string base = Dir + "run-" + f.Name, log = base + ".log";
      TRun info = RunRoderuz({"--info", f.Path}, log);
      EXPECT_TRUE(info.Status == 0 || info.Status == 1) << info.Status << "\n" << info.Output;
      if (info.Status == 1) {
        EXPECT_FALSE(info.Output.empty());
      }

      const std::string thumb = base + ".png";
      TRun shot = RunRoderuz({"--thumbnail", "0.5", f.Path, thumb}, log);
      EXPECT_TRUE(shot.Status == 0 || shot.Status == 1) << shot.Status << "\n" << shot.Output;
      if (shot.Status == 0) {
        TMediaSummary summary;
        std::string error;
        EXPECT_EQ(ReadMediaSummary(thumb, summary, &error, true), 0) << error;
      } else {
        EXPECT_FALSE(fs::exists(thumb)) << shot.Output;
      }

      const std::string out = base + ".out.mkv";
      TRun task = RunRoderuz({"-nostats", "-y", "-i", f.Path, "-c:v", "mpeg4", "-c:a", "aac", out}, log);
      // a failed task exits with its error code's low byte, never by a signal or the limit
      EXPECT_GE(task.Status, 0) << task.Output;
      if (fs::exists(out)) {
        TMediaSummary summary;
        std::string error;
        EXPECT_EQ(ReadMediaSummary(out, summary, &error), 0) << error << "\n" << task.Output;
      } else {
        EXPECT_GT(task.Status, 0) << task.Output;
      }
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; i++)
    workers.emplace_back(work);
  for (std::thread &t : workers)
    t.join();
}

// A disk that fills during a task: the task ends with the libraries' "No space left on
// device", the file holds what was written byte for byte as the reference tool leaves it,
// and the next task of the list runs to its end.
TEST_F(DamagedMediaTest, ADiskThatFillsEndsItsTaskAsTheToolDoesAndTheNextGoesOn) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string disk = Dir + "small-disk";
  fs::create_directories(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
  struct TUnmount {
    std::string Path;
    ~TUnmount() { umount2(Path.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string clip = Dir + "large.mkv", log = Dir + "disk.log", out = disk + "/out.mkv", next = Dir + "next.mkv";
  std::string error;
  ASSERT_EQ(MakeMediaClip(clip, AVClipSpec(3.0, "mpeg4", "aac"), &error), 0) << error;
  ASSERT_GT(fs::file_size(clip), 128u * 1024);
  const std::vector<std::string> copy = {"-nostats", "-y", "-i", clip, "-c", "copy", "-fflags", "+bitexact", out};
  std::vector<std::string> args = {"--tasks", "1", "--"};
  args.insert(args.end(), copy.begin(), copy.end());
  for (const std::string &a : {std::string("--"), std::string("-nostats"), std::string("-i"), clip, std::string("-c"),
                               std::string("copy"), next})
    args.push_back(a);
  const TRun run = RunRoderuz(args, log);
  EXPECT_EQ(run.Status, -ENOSPC & 0xff) << run.Output; // the error code's low byte
  EXPECT_NE(run.Output.find("No space left on device"), std::string::npos) << run.Output;
  TMediaSummary summary;
  EXPECT_EQ(ReadMediaSummary(next, summary, &error), 0) << error;
  const std::string written = ReadFileBytes(out);
  EXPECT_EQ(written.size(), 64u * 1024);

  const std::string tool = std::string(TELVANE_REFERENCE_BINDIR) + "/ffmpeg";
  if (!fs::exists(tool))
    GTEST_SKIP() << "no reference tool at " << tool;
  fs::remove(out);
  const TRun reference = RunRoderuz(copy, Dir + "tool.log", tool);
  EXPECT_EQ(reference.Status, run.Status) << reference.Output;
  EXPECT_TRUE(written == ReadFileBytes(out)) << "the file differs from the tool's";
}

// A 16-bit mono WAV file of two seconds: silence, and from half a second on AMark over
// and over when it is given.
void WriteMarkedWav(const std::string &APath, const std::string &AMark) {
  const uint32_t rate = 8000, bytes = rate * 2 * 2;
  std::string data(bytes, '\0');
  for (size_t at = rate; !AMark.empty() && at + AMark.size() <= data.size(); at += AMark.size())
    data.replace(at, AMark.size(), AMark);
  auto le = [](uint32_t AValue, int ABytes) {
    std::string out;
    for (int i = 0; i < ABytes; i++)
      out += char(AValue >> (8 * i));
    return out;
  };
  WriteFileBytes(APath, "RIFF" + le(36 + bytes, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) +
                        le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(bytes, 4) + data);
}

// A codec that crashes on a marked file (tests/fakes/fake_crash_avcodec.c) takes roderuz
// down with both its tasks; with --isolate only the marked file's task ends, with the
// signal's name, its half-written output is removed, the other task finishes and roderuz
// says so in its exit status.
TEST_F(DamagedMediaTest, ACodecThatCrashesEndsOnlyItsTaskWhenTasksAreIsolated) {
  const std::string folder = Dir + "crashing-libav/";
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const fs::directory_entry &lib : fs::directory_iterator(TELVANE_LIBAV_DIR))
    fs::create_symlink(lib.path().filename() == "libavcodec.so.61"
                           ? fs::path(TELVANE_TEST_FAKES "libfake_crash_avcodec.so")
                           : fs::canonical(lib.path()),
                       folder + lib.path().filename().string());
  WriteMarkedWav(Dir + "marked.wav", "TELVANE-CRASH");
  WriteMarkedWav(Dir + "clean.wav", "");
  const std::string crashed = Dir + "crashed.wav", fine = Dir + "fine.wav";
  auto args = [&](bool AIsolate) {
    std::vector<std::string> a = {"--libav", folder, "--tasks", "2", "--", "-nostats", "-i", Dir + "marked.wav",
                                  "-c:a", "pcm_s16le", "-y", crashed, "--", "-nostats", "-i", Dir + "clean.wav",
                                  "-c:a", "pcm_s16le", "-y", fine};
    if (AIsolate)
      a.insert(a.begin(), "--isolate");
    return a;
  };
  if (!Sanitized) {
    // the sanitizers catch the fault and end the program their way
    const TRun inProcess = RunRoderuz(args(false), Dir + "in-process.log");
    EXPECT_EQ(inProcess.Status, -2 - SIGSEGV) << inProcess.Output;
  }
  fs::remove(crashed);
  fs::remove(fine);
  const TRun isolated = RunRoderuz(args(true), Dir + "isolated.log");
  EXPECT_EQ(isolated.Status, 1) << isolated.Output;
  EXPECT_NE(isolated.Output.find(Sanitized ? "[#0] The task's process ended with"
                                           : "[#0] The task's process ended with signal 11 (Segmentation fault)."),
            std::string::npos)
      << isolated.Output;
  EXPECT_FALSE(fs::exists(crashed));
  TMediaSummary summary;
  std::string error;
  ASSERT_EQ(ReadMediaSummary(fine, summary, &error), 0) << error;
  EXPECT_NEAR(summary.streams.at(0).Duration(), 2.0, 0.01);
}

} // namespace
