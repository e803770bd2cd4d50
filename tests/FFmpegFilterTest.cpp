// Filter graphs: building and binding them (messages of bad descriptions and bindings,
// options loaded from files), and running them on the scheduler between synthetic
// decoder and encoder nodes: frame-rate conversion with its duplicate and drop counts,
// outputs that never get a frame, graphs chained by labels, and filter commands. Then
// whole tasks: the chains built around a description (scaling, rotation), rebuilding on
// a resolution change, loopback decoders as inputs, and subtitles drawn into video.
#include "FFmpegFilter.h"
#include "CmdTestSupport.h"
#include "FFLog.h"
#include "FFmpeg.h"
#include "LogCollector.h"
#include "MediaFixtures.h"
#include "TaskRun.h"
#include "SchedNodes.h"
#include "TestSupport.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- Log lines of every thread ----

std::mutex GLogLock;
std::string GLog;
void CaptureLog(void *, int ALevel, const char *AFormat, va_list AArgs) {
  if (ALevel > AV_LOG_VERBOSE)
    return;
  std::string line = FormatTextV(AFormat, AArgs);
  std::lock_guard<std::mutex> g(GLogLock);
  GLog += line;
}
std::string LogText() {
  std::lock_guard<std::mutex> g(GLogLock);
  return GLog;
}
size_t CountOf(const std::string &AText, const std::string &APart) {
  size_t n = 0;
  for (size_t pos = AText.find(APart); pos != std::string::npos; pos = AText.find(APart, pos + 1))
    n++;
  return n;
}

// ---- Synthetic nodes ----

const char *NodeItemName(void *) { return "node"; }
const AVClass GNodeClass = MakeAVClass("TestNode", NodeItemName, nullptr);

struct TFrameInfo {
  int64_t pts = 0, duration = 0;
  AVRational tb{0, 1};
  int width = 0, height = 0, format = -1, nb_samples = 0;
  bool key = false, data = false;
  float peak = 0; // largest absolute sample of a packed float audio frame
};

TFrameInfo Describe(const AVFrame *AFrame) {
  TFrameInfo i;
  i.pts = AFrame->pts;
  i.duration = AFrame->duration;
  i.tb = AFrame->time_base;
  i.width = AFrame->width;
  i.height = AFrame->height;
  i.format = AFrame->format;
  i.nb_samples = AFrame->nb_samples;
  i.key = AFrame->flags & AV_FRAME_FLAG_KEY;
  i.data = AFrame->buf[0] != nullptr;
  if (i.data && AFrame->nb_samples && AFrame->format == AV_SAMPLE_FMT_FLT) {
    const float *s = reinterpret_cast<const float *>(AFrame->data[0]);
    for (int n = 0; n < AFrame->nb_samples * AFrame->ch_layout.nb_channels; n++)
      i.peak = std::max(i.peak, std::fabs(s[n]));
  }
  return i;
}

// A node context: the log class first.
struct TNode {
  const AVClass *cls = &GNodeClass;
  std::function<int()> body;
};
int RunNode(void *AArg) { return static_cast<TNode *>(AArg)->body(); }

// An encoder that records what it is opened with and every frame it receives.
struct TFakeEncoder {
  const AVClass *cls = &GNodeClass;
  std::function<int()> body;
  TFrameInfo opened;
  bool wasOpened = false;
  std::function<void()> onOpen;   // runs on the thread that opens it
  std::vector<TFrameInfo> frames; // read after the run
};
int OpenFakeEncoder(void *AArg, const AVFrame *AFrame) {
  auto *enc = static_cast<TFakeEncoder *>(AArg);
  enc->opened = Describe(AFrame);
  enc->wasOpened = true;
  if (enc->onOpen)
    enc->onOpen();
  return 0;
}

// Packed float mono at 8000 Hz: a 500 Hz tone of amplitude AAmplitude.
TAVFramePtr AudioFrame(int64_t APts, int ASamples, float AAmplitude) {
  TAVFramePtr f(ff::av_frame_alloc());
  f->format = AV_SAMPLE_FMT_FLT;
  f->sample_rate = 8000;
  ff::av_channel_layout_default(&f->ch_layout, 1);
  f->nb_samples = ASamples;
  EXPECT_EQ(ff::av_frame_get_buffer(f.get(), 0), 0);
  float *s = reinterpret_cast<float *>(f->data[0]);
  for (int i = 0; i < ASamples; i++)
    s[i] = AAmplitude * float(std::sin(2 * M_PI * 500 * double(APts + i) / 8000));
  f->pts = APts;
  f->duration = ASamples;
  f->time_base = AVRational{1, 8000};
  return f;
}

TAVFramePtr VideoFrame(int64_t APts, AVRational ATb, int AWidth = 64, int AHeight = 48) {
  TAVFramePtr f(ff::av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = AWidth;
  f->height = AHeight;
  EXPECT_EQ(ff::av_frame_get_buffer(f.get(), 0), 0);
  for (int p = 0; p < 3; p++)
    memset(f->data[p], 128, size_t(f->linesize[p]) * size_t(p ? AHeight / 2 : AHeight));
  f->pts = APts;
  f->duration = 1;
  f->time_base = ATb;
  return f;
}

class FilterGraphTest : public ::testing::Test {
protected:
  void SetUp() override {
    EnsureLibAV();
    ff::av_log_set_callback(CaptureLog);
    Fresh();
  }
  void TearDown() override {
    task.reset(); // stops the scheduler before the nodes go
    FFLogWorker().InstallAVLogCallback();
  }

  // A new task with an empty scheduler, for the next case of a table.
  void Fresh() {
    task.reset();
    nodes.clear();
    encoders.clear();
    streams.clear();
    encIndices.clear();
    {
      std::lock_guard<std::mutex> g(GLogLock);
      GLog.clear();
    }
    task = std::make_unique<TCustomFFmpeg>();
    task->Fsch = SchAlloc(task.get());
    ASSERT_NE(task->Fsch, nullptr);
    sch = task->Fsch;
  }

  // A complex graph of the task; the scheduler numbers the graphs as the task does.
  TFilterGraph *Graph(const std::string &ADesc) {
    int ret = FilterGraphCreate(*task, nullptr, ADesc, sch);
    EXPECT_EQ(ret, 0) << ADesc;
    return ret < 0 ? nullptr : task->Ffiltergraphs.back().get();
  }

  // Feeds input AInput of AGraph from a decoder node that sends AFrames and then the end
  // at AEndPts (in the last frame's time base); ABefore runs before each frame is sent.
  void Feed(TFilterGraph &AGraph, unsigned AInput, std::vector<TAVFramePtr> AFrames, int64_t AEndPts,
            std::function<void(size_t)> ABefore = nullptr) {
    nodes.emplace_back();
    int d = SchAddDemux(sch, RunNode, &nodes.back());
    SchAddDemuxStream(sch, d);
    nodes.back().body = [] { return 0; };
    nodes.emplace_back();
    TNode &dec = nodes.back();
    int di = SchAddDec(sch, RunNode, &dec, false);
    auto frames = std::make_shared<std::vector<TAVFramePtr>>(std::move(AFrames));
    dec.body = [this, di, frames, AEndPts, ABefore] {
      AVRational tb{1, 1};
      for (size_t i = 0; i < frames->size(); i++) {
        TAVFramePtr &f = (*frames)[i];
        if (ABefore)
          ABefore(i);
        tb = f->time_base;
        int ret = SchDecSend(sch, unsigned(di), 0, f.get());
        if (ret == AVERROR_EOF)
          return 0;
        if (ret < 0)
          return ret;
      }
      TAVFramePtr end(ff::av_frame_alloc());
      end->opaque = reinterpret_cast<void *>(FRAME_MARK_EOF);
      end->pts = AEndPts;
      end->time_base = tb;
      int ret = SchDecSend(sch, unsigned(di), 0, end.get());
      return ret == AVERROR_EOF ? 0 : ret;
    };
    EXPECT_EQ(SchConnect(sch, SchNode{SCH_NODE_DEMUX, unsigned(d), 0}, SchNode{SCH_NODE_DEC, unsigned(di), 0}), 0);
    EXPECT_EQ(SchConnect(sch, SchNode{SCH_NODE_DEC, unsigned(di), 0},
                         SchNode{SCH_NODE_FILTER_IN, unsigned(AGraph.index), AInput}),
              0);
  }

  // Binds output AOutput of AGraph to a recording encoder of a new output stream.
  TFakeEncoder &Encode(TFilterGraph &AGraph, unsigned AOutput, const TOutputFilterOptions &AOpts,
                       AVRational AFrameRate = {0, 1}) {
    encoders.emplace_back();
    TFakeEncoder &enc = encoders.back();
    int e = SchAddEnc(
        sch, [](void *AArg) { return static_cast<TFakeEncoder *>(AArg)->body(); }, &enc, OpenFakeEncoder);
    enc.body = [this, e, &enc] {
      return ReceiveEncoderFrames(sch, unsigned(e),
                                  [&enc](AVFrame *AFrame) { enc.frames.push_back(Describe(AFrame)); });
    };
    streams.push_back(std::make_unique<TOutputStream>());
    TOutputStream &ost = *streams.back();
    ost.type_ = AGraph.outputs[AOutput]->type_;
    ost.frame_rate = AFrameRate;
    EXPECT_EQ(BindOutputToStream(*AGraph.outputs[AOutput], ost, unsigned(e), AOpts), 0);
    EXPECT_EQ(ost.filter, AGraph.outputs[AOutput]);
    encIndices.push_back(e);
    return enc;
  }

  // Starts the scheduler with a muxer that takes every encoder, runs AWhileRunning and
  // waits for the end.
  int Run(const std::function<void()> &AWhileRunning = nullptr) {
    nodes.emplace_back();
    TNode &mux = nodes.back();
    int m = SchAddMux(sch, RunNode, nullptr, &mux, false, 0);
    for (size_t s = 0; s < encIndices.size(); s++) {
      SchAddMuxStream(sch, unsigned(m));
      SchMuxStreamBuffering(sch, unsigned(m), unsigned(s), 1 << 20, 1024);
      SchMuxStreamReady(sch, unsigned(m), unsigned(s));
      EXPECT_EQ(SchConnect(sch, SchNode{SCH_NODE_ENC, unsigned(encIndices[s]), 0},
                           SchNode{SCH_NODE_MUX, unsigned(m), unsigned(s)}),
                0);
    }
    mux.body = [this, m] {
      TAVPacketPtr pkt(ff::av_packet_alloc());
      for (;;) {
        int ret = SchMuxReceive(sch, unsigned(m), pkt.get());
        if (ret == AVERROR_EOF && pkt->stream_index < 0)
          return 0;
        ff::av_packet_unref(pkt.get());
      }
    };
    int ret = SchStart(sch);
    if (ret < 0)
      return ret;
    if (AWhileRunning)
      AWhileRunning();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int64_t ts;
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < end)
      done = SchWait(sch, 20000, &ts);
    EXPECT_TRUE(done) << "the run did not end:\n" << LogText();
    return SchStop(sch, nullptr);
  }

  std::unique_ptr<TCustomFFmpeg> task;
  Scheduler *sch = nullptr;
  std::deque<TNode> nodes;
  std::deque<TFakeEncoder> encoders;
  std::vector<std::unique_ptr<TOutputStream>> streams;
  std::vector<int> encIndices;
};

TOutputFilterOptions VideoOpts(int32_t AVsync) {
  TOutputFilterOptions o;
  o.name = "0:0";
  o.vsync_method = AVsync;
  return o;
}

// ---- Building and binding ----

TEST_F(FilterGraphTest, DescriptionsThatCannotBeBuilt) {
  const struct {
    const char *Desc;
    int Result;
    const char *Message;
  } cases[] = {
      {"nullsrc,nullsink", AVERROR(ENOSYS), "A filtergraph has zero outputs, this is not supported"},
      {"nosuchfilter", AVERROR_FILTER_NOT_FOUND, ""},
      {"color=nosuchoption=1", AVERROR_OPTION_NOT_FOUND,
       "Error applying option \"nosuchoption\" to filter \"color\": Option not found"},
      {"color=/nosuchoption=x.txt", AVERROR_OPTION_NOT_FOUND,
       "Error applying option \"/nosuchoption\" to filter \"color\": Option not found"},
      {"color=/size=/nonexistent/size.txt", AVERROR(EIO),
       "Error loading value for option \"size\" from file \"/nonexistent/size.txt\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Desc);
    EXPECT_EQ(FilterGraphCreate(*task, nullptr, c.Desc, sch), c.Result);
    EXPECT_NE(LogText().find(c.Message), std::string::npos) << LogText();
  }
  // each attempt stays in the task's list until the task frees it
  EXPECT_EQ(task->Ffiltergraphs.size(), std::size(cases));
}

TEST_F(FilterGraphTest, SimpleGraphNeedsOneInputAndOneOutputOfTheStreamType) {
  TOutputFile file;
  file.task = task.get();
  TInputStream ist; // not reached: the shape is checked first
  const struct {
    const char *Desc;
    AVMediaType Type;
    const char *Message;
  } cases[] = {
      {"split", AVMEDIA_TYPE_VIDEO,
       "Simple filtergraph 'split' was expected to have exactly 1 input and 1 output. However, it had 1 input(s) and "
       "2 output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead."},
      {"testsrc2", AVMEDIA_TYPE_VIDEO, "it had 0 input(s) and 1 output(s)"},
      {"anull", AVMEDIA_TYPE_VIDEO, "Filtergraph has a audio output, cannot connect it to video output stream"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Desc);
    TOutputStream ost;
    ost.file_ = &file;
    ost.type_ = c.Type;
    TOutputFilterOptions opts = VideoOpts(VSYNC_CFR);
    EXPECT_EQ(SimpleFilterGraphInit(ist, ost, c.Desc, sch, 0, opts), AVERROR(EINVAL));
    EXPECT_NE(LogText().find(c.Message), std::string::npos) << LogText();
    ASSERT_TRUE(ost.fg_simple);
    EXPECT_EQ(ost.fg_simple->index, -1);
    EXPECT_TRUE(task->Ffiltergraphs.empty());
  }
}

TEST_F(FilterGraphTest, ComplexBindingFailures) {
  const struct {
    const char *Desc;
    const char *Message;
  } cases[] = {
      // both outputs are sources of their own; only the first one gets a stream
      {"testsrc2[a];sine[b]", "Filter 'sine' has output 1 (b) unconnected"},
      {"testsrc2[a];sine", "Filter 'sine' has output 1 (unlabeled) unconnected"},
      {"[dec:5]null[a]", "Invalid decoder index 5 in filtergraph description [dec:5]null[a]"},
      {"[3:v]null[a]", "Invalid file index 3 in filtergraph description [3:v]null[a]."},
      {"[in]null[a]", "Invalid file index 0 in filtergraph description [in]null[a]."},
      {"null[a]", "Cannot find a matching stream for unlabeled input pad null"},
      {"overlay[a]", "Cannot find a matching stream for unlabeled input pad overlay:main"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Desc);
    Fresh();
    TFilterGraph *g = Graph(c.Desc);
    ASSERT_TRUE(g);
    Encode(*g, 0, VideoOpts(VSYNC_CFR));
    EXPECT_EQ(CheckGraphOutputs(*task), AVERROR(EINVAL));
    EXPECT_NE(LogText().find(c.Message), std::string::npos) << LogText();
  }
}

TEST_F(FilterGraphTest, OptionValueFromAFile) {
  const std::string dir = TestTempDir();
  { std::ofstream(dir + "/size.txt") << "32x16"; }
  TFilterGraph *g = Graph("color=/size=" + dir + "/size.txt:duration=0.2:rate=25");
  ASSERT_TRUE(g);
  TFakeEncoder &enc = Encode(*g, 0, VideoOpts(VSYNC_CFR));
  ASSERT_EQ(CheckGraphOutputs(*task), 0);
  ASSERT_EQ(Run(), 0);
  ASSERT_EQ(enc.frames.size(), 5u);
  EXPECT_EQ(enc.frames[0].width, 32);
  EXPECT_EQ(enc.frames[0].height, 16);
}

// ---- Frame-rate conversion ----

TEST_F(FilterGraphTest, ConstantRateConversion) {
  const AVRational tb25{1, 25}, tb30{1, 30};
  struct TCase {
    const char *Name;
    std::vector<int64_t> Pts; // input frames, each lasting one tick
    AVRational Tb;
    int64_t Outputs; // frames reaching the encoder
    uint64_t Dups, Drops;
    int64_t FirstPtsAfterGap; // -1: the output pts run without a jump
    const char *Message;
    float ErrorThreshold = 108000; // -dts_error_threshold, s
  };
  auto range = [](int64_t AFrom, int64_t ATo, std::vector<int64_t> APts = {}) {
    for (int64_t p = AFrom; p < ATo; p++)
      APts.push_back(p);
    return APts;
  };
  const TCase cases[] = {
      // at 30 fps into 25, one frame in six goes once the drift passes 1.1 frames
      {"30 to 25", range(0, 60), tb30, 52, 0, 8, -1, "*** dropping frame 12 at ts 10"},
      // a two-second hole is filled by repeating the frame before it
      {"gap of 2 s", range(75, 100, range(0, 25)), tb25, 100, 50, 0, -1, "*** 50 dup!"},
      // a long hole is filled too, and the log says so: the output keeps the input's duration
      {"gap of 15 s", range(400, 425, range(0, 25)), tb25, 425, 375, 0, -1,
       "Filling a gap of 15.000 s in the input with 375 repeated frames"},
      // a hole beyond any real timestamp error is not filled; the output goes on after it
      {"gap past the error threshold", range(400, 425, range(0, 25)), tb25, 50, 0, 0, 400,
       "375 frame duplication too large, skipping", 10},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    Fresh();
    task->Fdts_error_threshold = c.ErrorThreshold;
    TFilterGraph *g = Graph("[in]null[out]");
    ASSERT_TRUE(g);
    std::vector<TAVFramePtr> frames;
    for (int64_t p : c.Pts)
      frames.push_back(VideoFrame(p, c.Tb));
    Feed(*g, 0, std::move(frames), c.Pts.back() + 1);
    TFakeEncoder &enc = Encode(*g, 0, VideoOpts(VSYNC_CFR), AVRational{25, 1});
    ASSERT_EQ(Run(), 0);
    ASSERT_EQ(int64_t(enc.frames.size()), c.Outputs);
    EXPECT_EQ(enc.frames[0].tb.num, 1);
    EXPECT_EQ(enc.frames[0].tb.den, 25);
    for (size_t i = 1; i < enc.frames.size(); i++) {
      const int64_t expected = c.FirstPtsAfterGap >= 0 && i >= 25 ? c.FirstPtsAfterGap + int64_t(i) - 25 : int64_t(i);
      ASSERT_EQ(enc.frames[i].pts, expected) << i;
      ASSERT_EQ(enc.frames[i].duration, 1) << i;
    }
    EXPECT_EQ(g->outputs[0]->nb_frames_dup, c.Dups);
    EXPECT_EQ(g->outputs[0]->nb_frames_drop, c.Drops);
    EXPECT_EQ(bool(task->FShowDupOrDrop), c.Dups + c.Drops > 0);
    EXPECT_NE(LogText().find(c.Message), std::string::npos) << LogText();
  }
}

TEST_F(FilterGraphTest, WithoutAnyFrameRateConstantRateFallsBackTo25) {
  // millisecond timestamps, no rate anywhere
  TFilterGraph *g = Graph("[in]null[out]");
  ASSERT_TRUE(g);
  std::vector<TAVFramePtr> frames;
  for (int i = 0; i < 10; i++) {
    frames.push_back(VideoFrame(i * 40, AVRational{1, 1000}));
    frames.back()->duration = 40;
  }
  Feed(*g, 0, std::move(frames), 400);
  TFakeEncoder &enc = Encode(*g, 0, VideoOpts(VSYNC_CFR));
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(CountOf(LogText(), "No information about the input framerate is available. Falling back to a default "
                               "value of 25fps. Use the -r option if you want a different framerate."),
            1u);
  ASSERT_EQ(enc.frames.size(), 10u);
  EXPECT_EQ(enc.frames[9].pts, 9);
  EXPECT_EQ(enc.frames[9].tb.den, 25);
  EXPECT_EQ(g->outputs[0]->nb_frames_dup + g->outputs[0]->nb_frames_drop, 0u);
}

TEST_F(FilterGraphTest, VariableRateKeepsTimestamps) {
  // uneven gaps in 1/1000: passthrough and variable rate keep them (converted to the
  // output time base), constant rate at 10 fps fills them
  const std::vector<int64_t> pts{0, 100, 300, 350, 700};
  const struct {
    int32_t Vsync;
    std::vector<int64_t> Out;
  } cases[] = {
      {VSYNC_PASSTHROUGH, {0, 1, 3, 4, 7}},
      {VSYNC_VFR, {0, 1, 3, 4, 7}},
      {VSYNC_CFR, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Vsync);
    Fresh();
    TFilterGraph *g = Graph("[in]null[out]");
    ASSERT_TRUE(g);
    std::vector<TAVFramePtr> frames;
    for (int64_t p : pts)
      frames.push_back(VideoFrame(p, AVRational{1, 1000}));
    for (size_t i = 0; i + 1 < frames.size(); i++)
      frames[i]->duration = pts[i + 1] - pts[i];
    frames.back()->duration = 100;
    Feed(*g, 0, std::move(frames), 800);
    TFakeEncoder &enc = Encode(*g, 0, VideoOpts(c.Vsync), AVRational{10, 1});
    ASSERT_EQ(Run(), 0);
    std::vector<int64_t> out;
    for (const TFrameInfo &f : enc.frames)
      out.push_back(f.pts);
    EXPECT_EQ(out, c.Out);
  }
}

// ---- Ends and commands ----

TEST_F(FilterGraphTest, AnOutputWithoutFramesStillOpensItsEncoder) {
  TFilterGraph *g = Graph("testsrc2=size=64x48:rate=25:duration=1,trim=start=5");
  ASSERT_TRUE(g);
  TOutputFilterOptions opts = VideoOpts(VSYNC_CFR);
  const int formats[] = {AV_PIX_FMT_GRAY8, AV_PIX_FMT_NONE};
  opts.formats = formats;
  TFakeEncoder &enc = Encode(*g, 0, opts);
  ASSERT_EQ(Run(), 0);
  EXPECT_NE(LogText().find("No filtered frames for output stream, trying to initialize anyway."), std::string::npos);
  ASSERT_TRUE(enc.wasOpened);
  EXPECT_FALSE(enc.opened.data);
  EXPECT_EQ(enc.opened.width, 64);
  EXPECT_EQ(enc.opened.height, 48);
  EXPECT_EQ(enc.opened.format, AV_PIX_FMT_GRAY8);
  EXPECT_EQ(enc.opened.tb.den, 25);
  EXPECT_TRUE(enc.frames.empty());
}

TEST_F(FilterGraphTest, GraphsChainedByLabel) {
  TFilterGraph *src = Graph("sine=frequency=500:sample_rate=8000:duration=2[t]");
  TFilterGraph *vol = Graph("[t]volume=0.5[out]");
  ASSERT_TRUE(src && vol);
  TOutputFilterOptions opts;
  opts.name = "0:0";
  opts.format = AV_SAMPLE_FMT_FLT;
  TFakeEncoder &enc = Encode(*vol, 0, opts);
  ASSERT_EQ(CheckGraphOutputs(*task), 0);
  EXPECT_NE(LogText().find("Binding input with label 't' to filtergraph output 0:0"), std::string::npos);
  EXPECT_EQ(src->outputs[0]->bound, 1);
  EXPECT_EQ(src->outputs[0]->name, "sine"); // still shown by its link, whatever it feeds
  ASSERT_EQ(Run(), 0);
  int64_t samples = 0;
  for (const TFrameInfo &f : enc.frames) {
    samples += f.nb_samples;
    ASSERT_NEAR(f.peak, 0.0625, 0.01);
  }
  EXPECT_EQ(samples, 16000);
}

TEST_F(FilterGraphTest, AGraphOutputEndsTheInputItFeeds) {
  // areverse gives nothing before its input ends; a source without frames still hands
  // its parameters on, so that the next graph can be built
  const struct {
    const char *Source;
    int64_t Samples;
  } cases[] = {
      {"sine=frequency=500:sample_rate=8000:duration=0.5[t]", 4000},
      {"sine=frequency=500:sample_rate=8000:duration=0.5,atrim=start=5[t]", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Source);
    Fresh();
    ASSERT_TRUE(Graph(c.Source));
    TFilterGraph *rev = Graph("[t]areverse[out]");
    ASSERT_TRUE(rev);
    TOutputFilterOptions opts;
    opts.name = "0:0";
    opts.format = AV_SAMPLE_FMT_FLT;
    TFakeEncoder &enc = Encode(*rev, 0, opts);
    ASSERT_EQ(CheckGraphOutputs(*task), 0);
    ASSERT_EQ(Run(), 0);
    int64_t samples = 0;
    for (const TFrameInfo &f : enc.frames)
      samples += f.nb_samples;
    EXPECT_EQ(samples, c.Samples);
    ASSERT_TRUE(enc.wasOpened);
    EXPECT_EQ(enc.opened.format, AV_SAMPLE_FMT_FLT);
  }
}

TEST_F(FilterGraphTest, FilterCommands) {
  // 2 s of a tone at 1/8 full scale in frames of 1024 samples. The command goes out once
  // the encoder opened on the first frame, before the second frame is sent.
  const struct {
    const char *Name;
    const char *Target;
    double Time;
    bool AllFilters;
    const char *Message;
    size_t FirstHalved; // 16: never
  } cases[] = {
      {"now", "volume", -1, true, "Command reply for stream 0: ret:0 res:", 1},
      {"now, first filter only", "volume", -1, false, "Command reply for stream 0: ret:0 res:", 1},
      // the frame starting at 1.536 s is the first one after 1.5 s
      {"at 1.5 s", "volume", 1.5, true, "", 12},
      {"first filter only, queued", "volume", 1.5, false,
       "Queuing commands only on filters supporting the specific command is unsupported", 16},
      {"no such target", "nosuch", -1, true, "Command reply for stream 0: ret:-38 res:", 16},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    Fresh();
    TFilterGraph *vol = Graph("[in]volume=1[out]");
    ASSERT_TRUE(vol);
    std::vector<TAVFramePtr> frames;
    for (int i = 0; i < 16; i++)
      frames.push_back(AudioFrame(i * 1024, 1024, 0.125f));
    // the second frame is fed only once the command is on its way
    std::promise<void> sent;
    const std::shared_future<void> sentDone = sent.get_future().share();
    Feed(*vol, 0, std::move(frames), 16 * 1024, [&](size_t AIndex) {
      if (AIndex == 1)
        sentDone.wait();
    });
    TOutputFilterOptions opts;
    opts.name = "0:0";
    opts.format = AV_SAMPLE_FMT_FLT;
    TFakeEncoder &enc = Encode(*vol, 0, opts);
    std::promise<void> opened;
    enc.onOpen = [&] { opened.set_value(); };
    ASSERT_EQ(Run([&] {
                opened.get_future().wait();
                FilterGraphSendCommand(*vol, c.Time, c.Target, "volume", "0.5", c.AllFilters);
                sent.set_value();
              }),
              0);
    EXPECT_NE(LogText().find(c.Message), std::string::npos) << LogText();
    ASSERT_EQ(enc.frames.size(), 16u);
    for (size_t i = 0; i < enc.frames.size(); i++)
      EXPECT_NEAR(enc.frames[i].peak, i >= c.FirstHalved ? 0.0625 : 0.125, 0.01) << i;
  }
}

// ---- Whole tasks ----

class FilterTaskTest : public ::testing::Test {
protected:
  void SetUp() override {
    EnsureLibAV();
    Dir = TestTempDir();
  }
  // One second of MPEG-4 video at 25 fps (and subrip cues with ASubtitles) in Matroska.
  std::string Clip(int AWidth, int AHeight, bool ASubtitles = false, double ADuration = 1.0) {
    TClipSpec spec;
    spec.duration = ADuration;
    spec.video.push_back(TClipVideo{});
    spec.video[0].codec = "mpeg4";
    spec.video[0].width = AWidth;
    spec.video[0].height = AHeight;
    if (ASubtitles) {
      spec.subtitles.push_back(TClipSubtitle{});
      spec.subtitles[0].codec = "subrip";
    }
    const std::string path = Dir + FormatText("clip%dx%d%s.mkv", AWidth, AHeight, ASubtitles ? "s" : "");
    std::string err;
    EXPECT_EQ(MakeMediaClip(path, spec, &err), 0) << err;
    return path;
  }
  const TStreamSummary *Video(const std::string &APath, TMediaSummary &ASummary) {
    std::string err;
    EXPECT_EQ(ReadMediaSummary(APath, ASummary, &err), 0) << err;
    auto v = ASummary.OfType(AVMEDIA_TYPE_VIDEO);
    return v.size() == 1 ? v[0] : nullptr;
  }
  std::string Dir;
};

TEST_F(FilterTaskTest, ChainsAroundTheDescription) {
  const std::string in = QuoteCommandArg(Clip(320, 240));
  const struct {
    std::string Args;
    int Width, Height;
  } cases[] = {
      {"-i " + in + " -vf scale=160:-1,hflip", 160, 120},
      // the output size is kept by a scaler after the description
      {"-i " + in + " -vf hflip -s 100x80", 100, 80},
      // a stream turned by 90 degrees is turned back once; without autorotation not at all
      {"-display_rotation 90 -i " + in, 240, 320},
      {"-noautorotate -display_rotation 90 -i " + in, 320, 240},
      {"-display_rotation 180 -i " + in, 320, 240},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Args);
    const std::string out = Dir + "out.mkv";
    TTaskResult r = RunTask("-y " + c.Args + " -c:v mpeg4 " + QuoteCommandArg(out));
    ASSERT_EQ(r.Parse, 0) << r.Log;
    ASSERT_FALSE(r.Fatal) << r.Log;
    TMediaSummary sum;
    const TStreamSummary *v = Video(out, sum);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->width, c.Width);
    EXPECT_EQ(v->height, c.Height);
    EXPECT_EQ(v->packets.size(), 25u);
  }
}

TEST_F(FilterTaskTest, AnOutputThatNeverGetsAFrameIsStillWritten) {
  // The encoder opens from the parameters the graph sends in place of a frame, and the
  // file gets its header: the Matroska track of the encoder (no reader opens a file
  // without a single packet, so its bytes are searched).
  const std::string out = Dir + "empty.mkv";
  TTaskResult r =
      RunTask("-y -i " + QuoteCommandArg(Clip(320, 240)) + " -vf trim=start=100 -c:v mpeg4 " + QuoteCommandArg(out));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  ASSERT_FALSE(r.Fatal) << r.Log;
  EXPECT_NE(r.Log.find("No filtered frames for output stream, trying to initialize anyway."), std::string::npos);
  std::ifstream f(out, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(bytes.find("V_MPEG4/ISO/ASP"), std::string::npos);
}

TEST_F(FilterTaskTest, AResolutionChangeRebuildsTheGraphUnlessReinitIsOff) {
  // two MPEG-TS clips back to back: the decoder's frames change size after a second
  std::string ts;
  for (int w : {320, 160}) {
    TClipSpec spec;
    spec.format = "mpegts";
    spec.duration = 1.0;
    spec.video.push_back(TClipVideo{});
    spec.video[0].codec = "mpeg2video";
    spec.video[0].width = w;
    spec.video[0].height = w * 3 / 4;
    std::string err;
    const std::string part = Dir + FormatText("part%d.ts", w);
    ASSERT_EQ(MakeMediaClip(part, spec, &err), 0) << err;
    std::ifstream f(part, std::ios::binary);
    ts.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  const std::string in = Dir + "changing.ts";
  std::ofstream(in, std::ios::binary) << ts;

  const struct {
    const char *Args;
    bool Rebuilt;
  } cases[] = {
      {"", true},
      // the scaler follows the change itself; the graph stays as it is
      {"-reinit_filter 0", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Args);
    const std::string out = Dir + "out.mkv";
    TTaskResult r = RunTask(std::string("-y ") + c.Args + " -i " + QuoteCommandArg(in) +
                            " -vf scale=320:240 -c:v mpeg4 " + QuoteCommandArg(out));
    ASSERT_EQ(r.Parse, 0) << r.Log;
    ASSERT_FALSE(r.Fatal) << r.Log;
    EXPECT_EQ(r.Log.find("Reconfiguring filter graph because video parameters changed to yuv420p(tv, unknown), "
                         "160x120") != std::string::npos,
              c.Rebuilt)
        << r.Log;
    TMediaSummary sum;
    const TStreamSummary *v = Video(out, sum);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->width, 320);
    EXPECT_GE(v->packets.size(), 48u);
  }
}

TEST_F(FilterTaskTest, LoopbackDecoderInputs) {
  const std::string in = QuoteCommandArg(Clip(320, 240));
  const std::string first = QuoteCommandArg(Dir + "first.mkv"), second = QuoteCommandArg(Dir + "second.mkv");
  const struct {
    const char *Label;
    int Parse;
    const char *Message;
  } cases[] = {
      {"dec:0", 0, ""},
      {"dec:5", AVERROR(EINVAL), "Invalid decoder index 5 in filtergraph description [dec:5]hflip[o]"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Label);
    TTaskResult r = RunTask("-y -i " + in + " -map 0:v -c:v mpeg4 " + first + " -dec 0:0 -filter_complex [" + c.Label +
                            "]hflip[o] -map [o] -c:v mpeg4 " + second);
    EXPECT_EQ(r.Parse, c.Parse) << r.Log;
    EXPECT_NE(r.Log.find(c.Message), std::string::npos) << r.Log;
    if (c.Parse == 0) {
      EXPECT_FALSE(r.Fatal) << r.Log;
      TMediaSummary sum;
      const TStreamSummary *v = Video(Dir + "second.mkv", sum);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->packets.size(), 25u);
    }
  }
}

// The samples of a WAV file of 32-bit floats.
std::vector<float> WavFloats(const std::string &APath) {
  std::ifstream f(APath, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> samples;
  size_t pos = bytes.find("data");
  if (pos == std::string::npos || pos + 8 > bytes.size())
    return samples;
  samples.resize((bytes.size() - pos - 8) / sizeof(float));
  memcpy(samples.data(), bytes.data() + pos + 8, samples.size() * sizeof(float));
  return samples;
}

float Peak(const std::vector<float> &ASamples, size_t AFrom, size_t ATo) {
  float peak = 0;
  for (size_t i = AFrom; i < std::min(ATo, ASamples.size()); i++)
    peak = std::max(peak, std::fabs(ASamples[i]));
  return peak;
}

TEST_F(FilterTaskTest, CommandsReachTheGraphsOfARunningTask) {
  // Two seconds of a tone at 1/8 full scale, read at its own rate (after a burst of half a
  // second); the command goes out as soon as the task starts its scheduler. A command for
  // now acts after the first frame at the latest; a queued one at 1.5 s exactly (the frame
  // of 1024 samples that starts at 1.536 s), and only in complex graphs.
  const struct {
    const char *Name;
    const char *Filter;
    double Time; // < 0: SendFilterCommand
    bool Halved;
  } cases[] = {
      {"now, per-stream graph", "-af volume=1", -1, true},
      {"queued, complex graph", "-filter_complex [0:a]volume=1[a] -map [a]", 1.5, true},
      {"queued, per-stream graph", "-af volume=1", 1.5, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string out = Dir + "tone.wav";
    TLogCollector log(llInfo);
    {
      TCustomFFmpeg task;
      ASSERT_EQ(task.ParseOptions("-y -re -f lavfi -i sine=frequency=500:sample_rate=8000:duration=2 " +
                                  std::string(c.Filter) + " -c:a pcm_f32le " + QuoteCommandArg(out)),
                0);
      task.StartConvert(true);
      while (!task.Ftranscode_init_done)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(c.Time < 0 ? task.SendFilterCommand("volume", "volume", "0.5", 0)
                             : task.QueueFilterCommand("volume", "volume", "0.5", 0, c.Time));
      task.WaitForEnd();
      EXPECT_FALSE(task.FatalException()) << log.Text();
    }
    const std::vector<float> s = WavFloats(out);
    ASSERT_EQ(s.size(), 16000u);
    EXPECT_NEAR(Peak(s, 0, 1024), 0.125, 0.01);
    EXPECT_NEAR(Peak(s, 15000, 16000), c.Halved ? 0.0625 : 0.125, 0.01);
    if (c.Time > 0) {
      EXPECT_NEAR(Peak(s, 0, 12288), 0.125, 0.01);
      EXPECT_NEAR(Peak(s, 12288, 16000), c.Halved ? 0.0625 : 0.125, 0.01);
    }
  }
}

TEST_F(FilterTaskTest, SubtitlesBurntIntoTheVideoOfTheirOwnOutput) {
  // The subtitle decoder feeds the graph (drawn on a canvas) and the subtitle encoder,
  // and the video written to the same file drives that decoder's heartbeats: the muxer
  // must never wait for the decoder, whose output leads back to the muxer.
  const std::string in = QuoteCommandArg(Clip(320, 240, true, 3.0));
  const std::string out = Dir + "burnt.mkv";
  TTaskResult r = RunTask("-y -fix_sub_duration -i " + in + " -filter_complex [0:v][0:s]overlay[v] -map [v] -map 0:s " +
                          "-c:v mpeg4 -c:s srt -fix_sub_duration_heartbeat:v " + QuoteCommandArg(out));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  ASSERT_FALSE(r.Fatal) << r.Log;
  EXPECT_NE(r.Log.find("sub2video: using 320x240 canvas"), std::string::npos) << r.Log;
  TMediaSummary sum;
  std::string err;
  ASSERT_EQ(ReadMediaSummary(out, sum, &err), 0) << err;
  auto v = sum.OfType(AVMEDIA_TYPE_VIDEO);
  auto s = sum.OfType(AVMEDIA_TYPE_SUBTITLE);
  ASSERT_EQ(v.size(), 1u);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(v[0]->width, 320);
  EXPECT_GE(v[0]->packets.size(), 75u);
  EXPECT_GE(s[0]->packets.size(), 3u); // the cues, split at key frames
}

} // namespace
