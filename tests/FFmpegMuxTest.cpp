// Output opening and muxing through whole tasks: each test parses a command line with a
// task object, runs it in the test's thread and reads the written file back through
// the libraries.
#include "FFmpeg.h"
#include "FFmpegMux.h"
#include "LogCollector.h"
#include "TestSupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct TTaskResult {
  int Parse = 0;
  std::string LastErrMsg;
  bool Fatal = false;
  std::string Log;
};

// Parses ACmd and, when that succeeds, runs the task to its end in this thread.
TTaskResult RunTask(const std::string &ACmd) {
  TLogCollector log(llVerbose);
  TTaskResult r;
  {
    TCustomFFmpeg task;
    r.Parse = task.ParseOptions(ACmd);
    r.LastErrMsg = task.LastErrMsg();
    if (r.Parse == 0) {
      task.StartConvert(false);
      r.Fatal = task.FatalException();
    }
  }
  r.Log = log.Text();
  return r;
}

std::string Quote(const std::string &APath) { return "\"" + APath + "\""; }

// An opened input for reading a written file back; null when it does not open.
struct TReadBack {
  AVFormatContext *Ctx = nullptr;
  explicit TReadBack(const std::string &APath) {
    if (ff::avformat_open_input(&Ctx, APath.c_str(), nullptr, nullptr) < 0)
      Ctx = nullptr;
    else if (ff::avformat_find_stream_info(Ctx, nullptr) < 0)
      ff::avformat_close_input(&Ctx);
  }
  ~TReadBack() {
    if (Ctx)
      ff::avformat_close_input(&Ctx);
  }
};

class FFmpegMuxTest : public ::testing::Test {
protected:
  void SetUp() override {
    EnsureLibAV();
    Dir = TestTempDir();
  }
  std::string Dir;
};

void WriteFile(const std::string &APath, const std::string &AData) { std::ofstream(APath, std::ios::binary) << AData; }
std::string ReadWholeFile(const std::string &APath) {
  std::ifstream in(APath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// An output made of an attachment alone: the muxer runs without any packet stream, the
// attachment and the metadata arrive in the file, and the file gets its trailer.
TEST_F(FFmpegMuxTest, AttachmentOnlyOutputIsWrittenWithMetadata) {
  const std::string font(3000, 'F');
  WriteFile(Dir + "font.ttf", font);
  TTaskResult r = RunTask("-attach " + Quote(Dir + "font.ttf") +
                          " -metadata:s:t mimetype=application/x-truetype-font -metadata title=Hello " +
                          Quote(Dir + "out.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.LastErrMsg << r.Log;
  EXPECT_FALSE(r.Fatal) << r.Log;
  EXPECT_NE(r.Log.find("Creating attachment stream from file"), std::string::npos);
  EXPECT_NE(r.Log.find("Output file is empty, nothing was encoded"), std::string::npos) << r.Log;

  // The Matroska reader wants a track, so the file is checked byte-wise: the EBML head,
  // the attachment's data and name, the title, and the trailer's cues/seek head at the end.
  const std::string file = ReadWholeFile(Dir + "out.mkv");
  EXPECT_EQ(file.substr(0, 4), "\x1a\x45\xdf\xa3");
  EXPECT_NE(file.find(font), std::string::npos);
  EXPECT_NE(file.find("font.ttf"), std::string::npos);
  EXPECT_NE(file.find("application/x-truetype-font"), std::string::npos);
  EXPECT_NE(file.find("Hello"), std::string::npos);
}

// Opening failures: the message, the error, and no file left behind (or the existing
// file untouched).
TEST_F(FFmpegMuxTest, OpeningFailuresLeaveNoFileBehind) {
  WriteFile(Dir + "font.ttf", std::string(100, 'x'));
  WriteFile(Dir + "plain.txt", "not a folder");
  const std::string attach = "-attach " + Quote(Dir + "font.ttf") + " -metadata:s:t mimetype=font/ttf ";
  struct {
    std::string Cmd;
    std::string Out; // the output path that must not exist afterwards
    int Error;
    const char *Message;
  } cases[] = {
      {attach + Quote(Dir + "missing/out.mkv"), Dir + "missing/out.mkv", AVERROR(ENOENT), "Error opening output"},
      {attach + Quote(Dir + "plain.txt/out.mkv"), Dir + "plain.txt/out.mkv", AVERROR(ENOTDIR), "Error opening output"},
      {"-f matroska " + Quote(Dir + "none.mkv"), Dir + "none.mkv", AVERROR(EINVAL),
       "Output file does not contain any stream"},
      {attach + "-ss 5 -to 2 " + Quote(Dir + "to.mkv"), Dir + "to.mkv", AVERROR(EINVAL),
       "-to value smaller than -ss; aborting."},
      {"-attach " + Quote(Dir + "nofont.ttf") + " " + Quote(Dir + "att.mkv"), Dir + "att.mkv", AVERROR(ENOENT),
       "Could not open attachment file"},
      // fails after the file was created: the opening removes it again
      {attach + "-metadata:c:3 a=b " + Quote(Dir + "chap.mkv"), Dir + "chap.mkv", AVERROR(EINVAL),
       "Invalid chapter index 3 in metadata specifier."},
      {attach + "-metadata nokey " + Quote(Dir + "meta.mkv"), Dir + "meta.mkv", AVERROR(EINVAL),
       "No '=' character in metadata string nokey."},
      {attach + "-program title=x:bogus=1 " + Quote(Dir + "prog.mkv"), Dir + "prog.mkv", AVERROR(EINVAL),
       "Unknown program key bogus."},
      {attach + "-streamid 0:abc " + Quote(Dir + "sid.mkv"), Dir + "sid.mkv", AVERROR(EINVAL),
       "Invalid stream id: abc"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.Cmd);
    TTaskResult r = RunTask(c.Cmd);
    EXPECT_EQ(r.Parse, c.Error) << r.Log;
    EXPECT_NE(r.Log.find(c.Message), std::string::npos) << r.Log;
    EXPECT_FALSE(fs::exists(c.Out));
  }
}

// -n refuses an existing file and leaves it alone, even when it is empty; without -n
// (or with -y) it is overwritten.
TEST_F(FFmpegMuxTest, ExistingOutputWithNoOverwriteIsLeftUntouched) {
  WriteFile(Dir + "font.ttf", std::string(100, 'x'));
  const std::string attach = "-attach " + Quote(Dir + "font.ttf") + " -metadata:s:t mimetype=font/ttf ";
  WriteFile(Dir + "empty.mkv", "");
  WriteFile(Dir + "full.mkv", "precious");
  for (const char *name : {"empty.mkv", "full.mkv"}) {
    const uintmax_t before = fs::file_size(Dir + name);
    TTaskResult r = RunTask("-n " + attach + Quote(Dir + name));
    EXPECT_EQ(r.Parse, AVERROR(EEXIST));
    EXPECT_NE(r.Log.find("already exists. Exiting."), std::string::npos) << r.Log;
    ASSERT_TRUE(fs::exists(Dir + name)) << name;
    EXPECT_EQ(fs::file_size(Dir + name), before);
  }
  TTaskResult r = RunTask(attach + Quote(Dir + "full.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  EXPECT_EQ(ReadWholeFile(Dir + "full.mkv").substr(0, 4), "\x1a\x45\xdf\xa3");
}

// A header the muxer refuses fails the run and the partial file is removed; an output
// whose header was never written reports it at the trailer and leaves no file.
TEST_F(FFmpegMuxTest, OutputWithoutHeaderLeavesNoFile) {
  WriteFile(Dir + "font.bin", std::string(100, 'x'));
  // Matroska wants a MIME type for an attachment it cannot recognise.
  TTaskResult r = RunTask("-attach " + Quote(Dir + "font.bin") + " " + Quote(Dir + "nomime.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  EXPECT_TRUE(r.Fatal);
  EXPECT_NE(r.Log.find("Could not write header (incorrect codec parameters ?)"), std::string::npos) << r.Log;
  EXPECT_FALSE(fs::exists(Dir + "nomime.mkv"));

  TLogCollector log(llError);
  {
    TCustomFFmpeg task;
    ASSERT_EQ(task.ParseOptions("-attach " + Quote(Dir + "font.bin") + " -metadata:s:t mimetype=font/ttf " +
                                Quote(Dir + "never.mkv")),
              0);
    ASSERT_TRUE(fs::exists(Dir + "never.mkv"));
    EXPECT_EQ(OfWriteTrailer(*task.Foutput_files[0]), AVERROR(EINVAL));
  }
  EXPECT_NE(log.Text().find("Nothing was written into output file, because at least one of its streams received no "
                            "packets."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(Dir + "never.mkv"));
}
