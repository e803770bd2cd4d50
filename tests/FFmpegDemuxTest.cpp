// Input files and demuxing: opening inputs with their options, and the demuxer thread
// driven through the task's scheduler with a counting muxer node in place of the output
// stage. Inputs are small clips muxed at test time from mpeg4 video and mp2 audio.
#include "FFmpeg.h"
#include "FFmpegDemux.h"
#include "LogCollector.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A clip of mpeg4 video (64x48, 25 frames per second, a key frame every 5 frames) in
// AFormat, with mp2 audio unless AAudio is false, and a small attachment whose "filename"
// tag is AAttachment when one is given.
struct TClip {
  const char *format = "matroska";
  double seconds = 1.0;
  bool audio = true;
  const char *attachment = nullptr;
};

TClipSpec Spec(const TClip &AClip) {
  TClipSpec spec;
  spec.format = AClip.format;
  spec.duration = AClip.seconds;
  TClipVideo video;
  video.codec = "mpeg4";
  video.width = 64;
  video.height = 48;
  video.gop = 5;
  video.max_b_frames = 0;
  spec.video.push_back(video);
  if (AClip.audio) {
    TClipAudio audio;
    audio.codec = "mp2";
    spec.audio.push_back(audio);
  }
  if (AClip.attachment) {
    TClipAttachment attachment;
    attachment.filename = AClip.attachment;
    spec.attachments.push_back(attachment);
  }
  return spec;
}

// One packet as the muxer node saw it.
struct TSeen {
  int stream;
  int64_t pts, dts;
  AVRational tb;
  int64_t dts_est;
};

const AVClass GNodeClass = MakeAVClass("TestMux", nullptr, nullptr);

// A muxer node that records every packet of its streams.
struct TCountingMux {
  const AVClass *cls = &GNodeClass;
  Scheduler *sch = nullptr;
  unsigned index = 0;
  std::vector<TSeen> seen; // written by the muxer thread, read after it ended
  std::atomic<int> count{0};

  static int Body(void *AArg) {
    auto *m = static_cast<TCountingMux *>(AArg);
    TAVPacketPtr pkt(ff::av_packet_alloc());
    for (;;) {
      int ret = SchMuxReceive(m->sch, m->index, pkt.get());
      if (ret == AVERROR_EOF) {
        if (pkt->stream_index < 0)
          return 0;
        continue;
      }
      if (ret < 0)
        return ret;
      int64_t est = AV_NOPTS_VALUE;
      if (pkt->opaque_ref)
        est = reinterpret_cast<const TFrameData *>(pkt->opaque_ref->data)->dts_est;
      m->seen.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->time_base, est});
      m->count++;
      ff::av_packet_unref(pkt.get());
    }
  }
};

class FFmpegDemuxTest : public ::testing::Test {
public:
  void SetUp() override {
    EnsureLibAV();
    dir = TestTempDir();
  }

  std::string Clip(const std::string &AName, const TClip &AClip = TClip()) {
    std::string path = dir + AName, error;
    EXPECT_EQ(MakeMediaClip(path, Spec(AClip), &error), 0) << error;
    return path;
  }

  // Opens the inputs of ACmd (no output: the parse answers -1 after opening them).
  void Open(TCustomFFmpeg &ATask, const std::string &ACmd) {
    ASSERT_EQ(ATask.ParseOptions(ACmd), -1) << ATask.LastErrMsg();
    ASSERT_EQ(ATask.LastErrMsg(), "At least one output file must be specified");
  }

  // Copies every stream of input 0 (streams in AStreams, or all) to a counting muxer.
  void Connect(TCustomFFmpeg &ATask, TCountingMux &AMux, std::vector<int> AStreams = {}) {
    TInputFile &f = *ATask.Finput_files.at(0);
    if (AStreams.empty())
      for (size_t i = 0; i < f.streams.size(); i++)
        AStreams.push_back(int(i));
    AMux.sch = ATask.Fsch;
    int m = SchAddMux(ATask.Fsch, TCountingMux::Body, nullptr, &AMux, false, 0);
    ASSERT_GE(m, 0);
    AMux.index = unsigned(m);
    for (int i : AStreams) {
      SchNode src;
      ASSERT_EQ(InputStreamUse(*f.streams[i], false, src), 0);
      int s = SchAddMuxStream(ATask.Fsch, AMux.index);
      ASSERT_EQ(SchConnect(ATask.Fsch, src, SchNode{SCH_NODE_MUX, AMux.index, unsigned(s)}), 0);
      ASSERT_EQ(SchMuxStreamReady(ATask.Fsch, AMux.index, unsigned(s)), 0);
    }
  }

  // Runs the scheduler until the muxer is done (or ALimit passes, which only a hang does);
  // the result of SchStop.
  int Run(TCustomFFmpeg &ATask, std::chrono::milliseconds ALimit = 60s) {
    int ret = SchStart(ATask.Fsch);
    if (ret < 0)
      return ret;
    const auto end = std::chrono::steady_clock::now() + ALimit;
    int64_t ts;
    while (!SchWait(ATask.Fsch, 20000, &ts) && std::chrono::steady_clock::now() < end) {
    }
    return SchStop(ATask.Fsch, nullptr);
  }

  // Packets of one muxer stream.
  static std::vector<TSeen> Of(const TCountingMux &AMux, int AStream) {
    std::vector<TSeen> out;
    for (const TSeen &s : AMux.seen)
      if (s.stream == AStream)
        out.push_back(s);
    return out;
  }

  std::string dir;
};

// ---- Opening ----

TEST_F(FFmpegDemuxTest, BadInputsFailWithAClearMessage) {
  const std::string zero = dir + "empty.mkv";
  std::ofstream(zero).close();
  const std::string clip = Clip("in.mkv");
  struct {
    std::string cmd;
    std::string message;
  } cases[] = {
      {"-i " + dir + "missing.mkv", "Error opening input: No such file or directory"},
      {"-f nosuchformat -i " + clip, "Unknown input format: 'nosuchformat'"},
      {"-i " + zero, "Error opening input: "},
      {"-i " + dir, "Error opening input: "},
      {"-ss 10 -to 8 -i " + clip, "-to value smaller than -ss; aborting."},
      {"-sseof 1 -i " + clip, "-sseof value must be negative; aborting"},
      {"-readrate -1 -i " + clip, "Option -readrate is -1.000; it must be non-negative."},
      {"-movflags faststart -i " + clip, "Option movflags not found."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cmd);
    TLogCollector log(llInfo);
    TCustomFFmpeg task;
    EXPECT_LT(task.ParseOptions(c.cmd), 0);
    EXPECT_TRUE(task.Finput_files.empty());
    EXPECT_NE(log.Text().find(c.message), std::string::npos) << log.Text();
  }
}

TEST_F(FFmpegDemuxTest, TimingOptionsSetTheFileRecord) {
  const int64_t FromEnd = -2; // the file's duration less 0.5 s
  const std::string clip = Clip("in.mkv", TClip{.seconds = 2, .audio = false});
  struct {
    std::string opts;
    int64_t start, recording, offset;
    std::string warning;
  } cases[] = {
      {"-ss 1 -t 0.5", 1000000, 500000, -1000000, ""},
      {"-ss 0.5 -to 1.5", 500000, 1000000, -500000, ""},
      {"-t 0.5 -to 1.5", AV_NOPTS_VALUE, 500000, 0, "-t and -to cannot be used together; using -t."},
      {"-sseof -0.5", FromEnd, INT64_MAX, -FromEnd, ""},
      {"-sseof -5", AV_NOPTS_VALUE, INT64_MAX, 0, "-sseof value seeks to before start of file; ignored"},
      {"-itsoffset 2", AV_NOPTS_VALUE, INT64_MAX, 2000000, ""},
      {"-ss 1 -itsoffset 2", 1000000, INT64_MAX, 1000000, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.opts);
    TLogCollector log(llInfo);
    TCustomFFmpeg task;
    Open(task, c.opts + " -i " + clip);
    ASSERT_EQ(task.Finput_files.size(), 1u);
    const TInputFile &f = *task.Finput_files[0];
    const int64_t fromEnd = f.ctx->duration - 500000;
    EXPECT_EQ(f.start_time, c.start == FromEnd ? fromEnd : c.start);
    EXPECT_EQ(f.recording_time, c.recording);
    EXPECT_EQ(f.ts_offset, c.offset == -FromEnd ? -fromEnd : c.offset);
    EXPECT_EQ(f.ctx->nb_streams, 1u);
    if (!c.warning.empty()) {
      EXPECT_NE(log.Text().find(c.warning), std::string::npos) << log.Text();
    }
  }
}

TEST_F(FFmpegDemuxTest, StreamUseRefusesDisabledStreams) {
  const std::string clip = Clip("in.mkv");
  TLogCollector log(llInfo);
  TCustomFFmpeg task;
  Open(task, "-vn -i " + clip);
  TInputFile &f = *task.Finput_files[0];
  SchNode src;
  EXPECT_EQ(InputStreamUse(*f.streams[0], false, src), AVERROR(EINVAL));
  EXPECT_NE(log.Text().find("Cannot streamcopy a disabled input stream"), std::string::npos);
  EXPECT_EQ(InputStreamUse(*f.streams[0], true, src), AVERROR(EINVAL));
  EXPECT_NE(log.Text().find("Cannot decode a disabled input stream"), std::string::npos);
  ASSERT_EQ(InputStreamUse(*f.streams[1], false, src), 0);
  EXPECT_EQ(src.kind, SCH_NODE_DEMUX);
  EXPECT_EQ(src.index, 0u);
  EXPECT_EQ(src.sub_index, 0u); // the first stream in use gets the first output
  EXPECT_EQ(f.streams[1]->st->discard, AVDISCARD_NONE);
  EXPECT_EQ(f.streams[0]->st->discard, AVDISCARD_ALL);
}

// The start-time correction of inputs with discontinuous timestamps: the effective start
// is that of the streams in use (here the video, which starts after the audio encoder's
// delay), and with -ss the offset takes out the file's start plus -ss, not -ss alone;
// with no stream in use there is nothing to correct by.
TEST_F(FFmpegDemuxTest, StartTimeCorrectionUsesTheStreamsInUse) {
  const std::string clip = Clip("in.ts", TClip{.format = "mpegts", .seconds = 2});
  struct {
    const char *ss;
    bool afterVideoStart; // the -ss target lies after the video's start
  } cases[] = {{"0.8", true}, {"0", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ss);
    TCustomFFmpeg task;
    Open(task, std::string("-ss ") + c.ss + " -i " + clip);
    TInputFile &f = *task.Finput_files[0];
    const int64_t fileStart = f.ctx->start_time;
    ASSERT_NE(fileStart, AV_NOPTS_VALUE);
    const int64_t seekStart = fileStart + f.start_time;
    EXPECT_EQ(f.ts_offset, -seekStart);
    CorrectInputStartTimes(task); // nothing in use
    EXPECT_EQ(f.ts_offset, -seekStart);

    SchNode src;
    ASSERT_EQ(InputStreamUse(*f.streams[0], false, src), 0);
    CorrectInputStartTimes(task);
    const AVStream *vst = f.ctx->streams[0];
    const int64_t videoStart = ff::av_rescale_q(vst->start_time, vst->time_base, AV_TIME_BASE_Q);
    ASSERT_GT(videoStart, fileStart);
    EXPECT_EQ(f.start_time_effective, videoStart);
    EXPECT_EQ(f.ts_offset, c.afterVideoStart ? -seekStart : -videoStart);
  }
}

TEST_F(FFmpegDemuxTest, IsyncChecksItsReference) {
  const std::string clip = Clip("in.mkv");
  TLogCollector log(llInfo);
  TCustomFFmpeg task;
  EXPECT_LT(task.ParseOptions("-i " + clip + " -isync 5 -i " + clip), 0);
  EXPECT_NE(log.Text().find("-isync for input 1 references non-existent input 5."), std::string::npos);
}

// ---- Dumping attachments ----

TEST_F(FFmpegDemuxTest, DumpAttachmentWritesOnlyPlainNames) {
  struct {
    const char *tag;
    std::string value; // -dump_attachment value
    bool ok;
    std::string written; // file expected, relative to the test folder
  } cases[] = {
      {"font.ttf", "", true, "font.ttf"},
      {"font.ttf", "named.ttf", true, "named.ttf"},
      {"../escape.ttf", "", false, ""},
      {"sub/dir.ttf", "", false, ""},
      {"/tmp/abs.ttf", "", false, ""},
      {"pipe:1", "", false, ""},
  };
  const auto cwd = std::filesystem::current_path();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string work = dir + "work/";
    std::filesystem::remove_all(dir + "work");
    std::filesystem::create_directories(work);
    const std::string clip = Clip("att.mkv", TClip{.audio = false, .attachment = c.tag});
    std::filesystem::current_path(work);
    TLogCollector log(llInfo);
    TCustomFFmpeg task;
    const std::string value = c.value.empty() ? "\"\"" : work + c.value;
    int ret = task.ParseOptions("-dump_attachment:t " + value + " -i " + clip);
    std::filesystem::current_path(cwd);
    if (c.ok) {
      EXPECT_EQ(ret, -1) << log.Text(); // only the missing output
      const size_t size = TClipAttachment().data.size();
      EXPECT_EQ(std::filesystem::file_size(work + c.written), size);
      EXPECT_NE(log.Text().find(FormatText("Wrote attachment (%zu bytes)", size)), std::string::npos);
    } else {
      EXPECT_EQ(ret, AVERROR(EINVAL));
      EXPECT_NE(log.Text().find("is not a plain file name"), std::string::npos) << log.Text();
      EXPECT_FALSE(std::filesystem::exists(dir + "escape.ttf"));
      EXPECT_FALSE(std::filesystem::exists("/tmp/abs.ttf"));
      EXPECT_TRUE(std::filesystem::is_empty(work));
    }
  }
}

// An existing file is replaced by an attachment only with -y or when the overwrite
// question says yes; a file nobody was asked about stays.
TEST_F(FFmpegDemuxTest, DumpAttachmentReplacesAFileOnlyWhenAllowed) {
  const std::string clip = Clip("att.mkv", TClip{.audio = false, .attachment = "font.ttf"});
  const std::string target = dir + "font.ttf";
  const struct {
    const char *Flag;
    int Answer; // the overwrite question's answer; -1: no question
    bool Replaced;
  } cases[] = {
      {"", -1, false}, {"-n", 1, false}, {"", 0, false}, {"", 1, true}, {"-y", -1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.Flag) + " answer " + std::to_string(c.Answer));
    std::ofstream(target) << "keep me";
    if (c.Answer >= 0)
      SetOverwriteQuestion([&](const std::string &) { return c.Answer == 1; });
    TLogCollector log(llInfo);
    TCustomFFmpeg task;
    const int ret = task.ParseOptions(std::string(c.Flag) + " -dump_attachment:t " + target + " -i " + clip);
    SetOverwriteQuestion(nullptr);
    EXPECT_EQ(ret, c.Replaced ? -1 : AVERROR(EEXIST)) << log.Text(); // -1: only the missing output
    std::ifstream in(target, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, c.Replaced ? TClipAttachment().data : "keep me");
  }
}

// ---- Demuxing ----

TEST_F(FFmpegDemuxTest, CopyDeliversEveryPacketWithTimeBaseAndEstimate) {
  const std::string clip = Clip("in.mkv");
  TCustomFFmpeg task;
  Open(task, "-i " + clip);
  TCountingMux mux;
  Connect(task, mux);
  ASSERT_EQ(Run(task), 0);
  std::vector<TSeen> video = Of(mux, 0), audio = Of(mux, 1);
  ASSERT_EQ(video.size(), 25u);
  EXPECT_GT(audio.size(), 30u);
  const AVStream *vst = task.Finput_files[0]->ctx->streams[0];
  for (size_t i = 0; i < video.size(); i++) {
    EXPECT_EQ(av_cmp_q(video[i].tb, vst->time_base), 0);
    EXPECT_EQ(video[i].dts_est, ff::av_rescale_q(video[i].dts, video[i].tb, AV_TIME_BASE_Q));
  }
  // the audio encoder's delay starts the file before the video
  EXPECT_EQ(video[0].dts_est, -task.Finput_files[0]->ctx->start_time);
}

TEST_F(FFmpegDemuxTest, TimingOptionsShapeTheDemuxedPackets) {
  const std::string clip = Clip("in.mkv", TClip{.audio = false});
  struct {
    std::string opts;
    size_t packets;
    int64_t firstUs, stepUs; // video timestamps in µs
  } cases[] = {
      {"-stream_loop 2", 75, 0, 40000},
      {"-t 0.5", 13, 0, 40000},   // frames with a timestamp below 0.5 s
      {"-itsoffset 2", 25, 2000000, 40000},
      {"-itsscale 2", 25, 0, 80000},
      {"-ss 0.4", 15, 0, 40000},  // key frames every 5 frames: 0.4 s is one
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.opts);
    TCustomFFmpeg task;
    Open(task, c.opts + " -i " + clip);
    TCountingMux mux;
    Connect(task, mux);
    ASSERT_EQ(Run(task), 0);
    std::vector<TSeen> video = Of(mux, 0);
    ASSERT_EQ(video.size(), c.packets);
    for (size_t i = 0; i < video.size(); i++)
      EXPECT_NEAR(double(ff::av_rescale_q(video[i].pts, video[i].tb, AV_TIME_BASE_Q)),
                  double(c.firstUs + int64_t(i) * c.stepUs), 1000)
          << "packet " << i;
  }
}

TEST_F(FFmpegDemuxTest, ReadRatePacesReading) {
  const std::string clip = Clip("in.mkv", TClip{.seconds = 1.6, .audio = false});
  TCustomFFmpeg task;
  Open(task, "-re -readrate_initial_burst 0.1 -i " + clip);
  EXPECT_EQ(task.Frate_emu_on_the_fly, 1);
  TCountingMux mux;
  Connect(task, mux);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Run(task), 0);
  EXPECT_EQ(mux.seen.size(), 40u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1300ms);
}

TEST_F(FFmpegDemuxTest, TruncatedInputsEndWithoutHarm) {
  int opened = 0;
  for (const char *format : {"matroska", "mp4", "mpegts"}) {
    SCOPED_TRACE(format);
    const std::string path = Clip(std::string("cut.") + format, TClip{.format = format, .seconds = 2});
    std::filesystem::resize_file(path, std::filesystem::file_size(path) * 6 / 10);
    TCustomFFmpeg task;
    if (task.ParseOptions("-i " + path) != -1 || task.Finput_files.empty())
      continue; // refused at opening with a message
    opened++;
    TCountingMux mux;
    Connect(task, mux);
    EXPECT_EQ(Run(task), 0);
    EXPECT_GT(mux.seen.size(), 0u);
    EXPECT_LT(mux.seen.size(), 50u + 80u);
  }
  EXPECT_GE(opened, 2); // the streamable formats open and read what is there
}

// ---- Stalled inputs ----

// A pipe whose write end the test holds open: reading it waits for data that never comes.
struct TPipe {
  int fds[2] = {-1, -1};
  TPipe() { EXPECT_EQ(pipe(fds), 0); }
  ~TPipe() {
    close(fds[0]);
    close(fds[1]);
  }
  std::string Url() const { return "pipe:" + std::to_string(fds[0]); }
  void Write(const std::string &AFile) {
    std::ifstream in(AFile, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_LT(data.size(), 60000u); // fits the pipe's buffer
    ASSERT_EQ(write(fds[1], data.data(), data.size()), ssize_t(data.size()));
  }
};

TEST_F(FFmpegDemuxTest, ReadTimeoutAbortsAnOpeningThatGetsNoData) {
  TPipe p;
  TLogCollector log(llInfo);
  TCustomFFmpeg task;
  task.FReadTimeout = 300;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_LT(task.ParseOptions("-i " + p.Url()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(task.Finput_files.empty());
  const std::string text = log.Text();
  EXPECT_NE(text.find("connecting/reading timeout"), std::string::npos) << text;
  EXPECT_NE(text.find("Error opening input"), std::string::npos) << text;
}

TEST_F(FFmpegDemuxTest, StalledReadEndsByTimeoutOrStop) {
  const std::string clip = Clip("in.mkv", TClip{.seconds = 0.4, .audio = false});
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "time-out");
    TPipe p;
    p.Write(clip);
    TLogCollector log(llInfo);
    TCustomFFmpeg task;
    task.FReadTimeout = stop ? 0 : 300;
    Open(task, "-f matroska -nofind_stream_info -i " + p.Url());
    TCountingMux mux;
    Connect(task, mux);
    ASSERT_EQ(SchStart(task.Fsch), 0);
    int64_t ts;
    ASSERT_TRUE(WaitFor([&] { return mux.count >= 10; }));
    ASSERT_EQ(mux.count, 10);
    if (stop) {
      // every packet was read: the reader now waits for data that does not come
      ASSERT_TRUE(WaitForThreadsAsleep("dmx0:matroska,webm", 1));
      EXPECT_FALSE(SchWait(task.Fsch, 1000, &ts));
      task.FBroken = true;
    }
    EXPECT_TRUE(WaitFor([&] { return SchWait(task.Fsch, 20000, &ts); }));
    EXPECT_EQ(SchStop(task.Fsch, nullptr), 0);
    const std::string text = log.Text();
    EXPECT_NE(text.find(stop ? "reading broken" : "connecting/reading timeout"), std::string::npos) << text;
    if (!stop) {
      EXPECT_NE(text.find("Error during demuxing"), std::string::npos) << text;
    }
  }
}

} // namespace
