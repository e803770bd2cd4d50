// Decoding: decoders driven through a scheduler, fed either by a source node that sends
// packets encoded in memory (chosen timestamps, broken packets, timing markers) or by a
// real input's demuxer, with a sink node that records every frame that leaves them.
#include "FFmpeg.h"
#include "FFmpegDec.h"
#include "FFmpegDemux.h"
#include "FFmpegFilter.h"
#include "FFmpegMux.h"
#include "LogCollector.h"
#include "MediaFixtures.h"
#include "SchedNodes.h"
#include "TestSupport.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

const AVClass GNodeClass = MakeAVClass("TestNode", nullptr, nullptr);

// A node context: the log class first, then the body the node thread runs.
struct TNode {
  const AVClass *cls = &GNodeClass;
  std::function<int()> body;
};
int RunNode(void *AArg) { return static_cast<TNode *>(AArg)->body(); }

// One frame as the sink saw it.
struct TGot {
  intptr_t mark = 0; // FRAME_MARK_* of frames without data, 0 otherwise
  int64_t pts = 0, duration = 0;
  AVRational tb{0, 1};
  int nb_samples = 0, sample_rate = 0;
  int flags = 0; // AV_FRAME_FLAG_*
  // subtitles
  int64_t sub_pts = 0;
  uint32_t sub_end = 0;
  unsigned rects = 0;
};

// Packets encoded in memory, with the parameters of their stream.
struct TEncoded {
  std::vector<TAVPacketPtr> packets;
  AVCodecParameters *par = nullptr;
  ~TEncoded() { ff::avcodec_parameters_free(&par); }
};

// AFrames frames of AEncoder: video 64x48 at 25 frames per second, audio stereo at
// ARate in frames of the encoder's size. Packet timestamps count frames (video) or
// samples (audio).
void Encode(const char *AEncoder, int AFrames, TEncoded &AOut, int ARate = 44100) {
  const AVCodec *codec = ff::avcodec_find_encoder_by_name(AEncoder);
  ASSERT_NE(codec, nullptr);
  TCodecContextPtr ctx(ff::avcodec_alloc_context3(codec));
  if (codec->type == AVMEDIA_TYPE_VIDEO) {
    ctx->width = 64;
    ctx->height = 48;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, 25};
    ctx->framerate = {25, 1};
    ctx->gop_size = 5;
    ctx->max_b_frames = 0;
  } else {
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx->sample_rate = ARate;
    ctx->time_base = {1, ARate};
    ff::av_channel_layout_default(&ctx->ch_layout, 2);
  }
  ASSERT_EQ(ff::avcodec_open2(ctx.get(), codec, nullptr), 0);
  AOut.par = ff::avcodec_parameters_alloc();
  ASSERT_GE(ff::avcodec_parameters_from_context(AOut.par, ctx.get()), 0);
  TAVFramePtr frame(ff::av_frame_alloc());
  TAVPacketPtr pkt(ff::av_packet_alloc());
  int64_t pts = 0;
  for (int i = 0; i <= AFrames; i++) {
    AVFrame *send = nullptr;
    if (i < AFrames) {
      ff::av_frame_unref(frame.get());
      if (codec->type == AVMEDIA_TYPE_VIDEO) {
        frame->format = ctx->pix_fmt;
        frame->width = ctx->width;
        frame->height = ctx->height;
      } else {
        frame->format = ctx->sample_fmt;
        frame->sample_rate = ctx->sample_rate;
        frame->nb_samples = ctx->frame_size;
        ff::av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
      }
      ASSERT_EQ(ff::av_frame_get_buffer(frame.get(), 0), 0);
      for (int p = 0; p < AV_NUM_DATA_POINTERS && frame->buf[p]; p++)
        memset(frame->buf[p]->data, (i * 37 + p * 11) & 0xff, frame->buf[p]->size);
      frame->pts = pts;
      pts += codec->type == AVMEDIA_TYPE_VIDEO ? 1 : ctx->frame_size;
      send = frame.get();
    }
    ASSERT_EQ(ff::avcodec_send_frame(ctx.get(), send), 0);
    while (ff::avcodec_receive_packet(ctx.get(), pkt.get()) == 0) {
      AOut.packets.emplace_back(ff::av_packet_alloc());
      ff::av_packet_move_ref(AOut.packets.back().get(), pkt.get());
    }
  }
}

// A packet without data that carries a timing marker (PKT_MARK_*).
TAVPacketPtr MarkPacket(intptr_t AMark, int64_t APts, AVRational ATb) {
  TAVPacketPtr pkt(ff::av_packet_alloc());
  pkt->opaque = reinterpret_cast<void *>(AMark);
  pkt->pts = APts;
  pkt->time_base = ATb;
  return pkt;
}

// A subrip packet (times in ms).
TAVPacketPtr SubPacket(const char *AText, int64_t APts, int64_t ADuration) {
  TAVPacketPtr pkt(ff::av_packet_alloc());
  const size_t len = strlen(AText);
  ff::av_new_packet(pkt.get(), int(len));
  memcpy(pkt->data, AText, len);
  pkt->pts = pkt->dts = APts;
  pkt->duration = ADuration;
  pkt->time_base = {1, 1000};
  return pkt;
}

// A scheduler of one task with test nodes around the decoders under test.
class TRig {
public:
  // Nodes on a scheduler of its own.
  TRig() : task(FOwnTask), sch(SchAlloc(&FOwnTask)) { FOwnTask.Fsch = sch; }
  // Nodes on ATask's scheduler (the task frees it).
  explicit TRig(TCustomFFmpeg &ATask) : task(ATask), sch(ATask.Fsch) {}
  ~TRig() { FOwnTask.Cleanup(); }

  // A source that sends APackets (moved out) in order on stream 0, then ends.
  SchNode AddSource(std::vector<TAVPacketPtr> APackets) {
    TNode *n = Node();
    const int d = SchAddDemux(sch, RunNode, n);
    SchAddDemuxStream(sch, unsigned(d));
    auto shared = std::make_shared<std::vector<TAVPacketPtr>>(std::move(APackets));
    n->body = [this, d, shared] {
      for (TAVPacketPtr &pkt : *shared) {
        pkt->stream_index = 0;
        int ret = SchDemuxSend(sch, unsigned(d), pkt.get(), 0);
        if (ret == AVERROR_EOF || ret == AVERROR_EXIT)
          return 0;
        if (ret < 0)
          return ret;
      }
      return 0;
    };
    return SchNode{SCH_NODE_DEMUX, unsigned(d), 0};
  }

  // A stream decoder fed by ASource. The decoder's scheduler index or an error.
  int AddDecoder(SchNode ASource, const AVCodecParameters *APar, AVRational ATimeBase, int32_t AFlags = 0,
                 AVRational AFramerate = {0, 1}) {
    TDecoderOptions opts;
    opts.flags = AFlags;
    opts.name = "0:0";
    opts.codec = ff::avcodec_find_decoder(APar->codec_id);
    opts.par = APar;
    opts.time_base = ATimeBase;
    opts.framerate = AFramerate;
    TAVDict decOpts;
    decoders.emplace_back();
    int ret = DecoderInit(task, sch, decOpts.addr(), opts, decoders.back(), nullptr);
    if (ret >= 0 && SchConnect(sch, ASource, SchNode{SCH_NODE_DEC, unsigned(ret), 0}) < 0)
      return AVERROR_BUG;
    return ret;
  }

  // A sink that records every frame of ASource into AGot.
  void AddSink(SchNode ASource, std::vector<TGot> &AGot) {
    TNode *n = Node();
    const int e = SchAddEnc(sch, RunNode, n, nullptr);
    ASSERT_GE(e, 0);
    ASSERT_EQ(SchConnect(sch, ASource, SchNode{SCH_NODE_ENC, unsigned(e), 0}), 0);
    n->body = [this, e, &AGot] {
      return ReceiveEncoderFrames(sch, unsigned(e), [&AGot](AVFrame *AFrame) {
        TGot g;
        g.mark = AFrame->buf[0] ? 0 : reinterpret_cast<intptr_t>(AFrame->opaque);
        g.pts = AFrame->pts;
        g.duration = AFrame->duration;
        g.tb = AFrame->time_base;
        g.nb_samples = AFrame->nb_samples;
        g.sample_rate = AFrame->sample_rate;
        g.flags = AFrame->flags;
        if (AFrame->buf[0] && AFrame->format < 0) {
          const AVSubtitle *sub = FrameSubtitle(AFrame);
          g.sub_pts = sub->pts;
          g.sub_end = sub->end_display_time;
          g.rects = sub->num_rects;
        }
        AGot.push_back(g);
      });
    };
    // the sink's muxer: takes nothing, ends with its stream
    TNode *m = Node();
    const int mux = SchAddMux(sch, RunNode, nullptr, m, false, 0);
    SchAddMuxStream(sch, unsigned(mux));
    ASSERT_EQ(SchConnect(sch, SchNode{SCH_NODE_ENC, unsigned(e), 0}, SchNode{SCH_NODE_MUX, unsigned(mux), 0}), 0);
    ASSERT_EQ(SchMuxStreamReady(sch, unsigned(mux), 0), 0);
    m->body = [this, mux] {
      TAVPacketPtr pkt(ff::av_packet_alloc());
      for (;;) {
        int ret = SchMuxReceive(sch, unsigned(mux), pkt.get());
        if (ret == AVERROR_EOF && pkt->stream_index < 0)
          return 0;
        if (ret < 0 && ret != AVERROR_EOF)
          return ret;
        ff::av_packet_unref(pkt.get());
      }
    };
  }

  // Runs until every muxer is done (or a node failed); the scheduler's result.
  int Run() {
    int ret = SchStart(sch);
    if (ret < 0)
      return ret;
    const auto end = std::chrono::steady_clock::now() + 20s;
    int64_t ts;
    while (!SchWait(sch, 20000, &ts) && std::chrono::steady_clock::now() < end) {
    }
    return SchStop(sch, nullptr);
  }

  TDecoder &Decoder(size_t AIndex = 0) { return *decoders.at(AIndex); }

private:
  TCustomFFmpeg FOwnTask;

public:
  TCustomFFmpeg &task;
  Scheduler *sch;

private:
  TNode *Node() {
    nodes.emplace_back(std::make_unique<TNode>());
    return nodes.back().get();
  }
  std::vector<std::unique_ptr<TNode>> nodes;
  std::vector<TDecoderPtr> decoders;
};

class FFmpegDecTest : public ::testing::Test {
protected:
  void SetUp() override { EnsureLibAV(); }
};

// Data frames of AGot (end and heartbeat frames left out).
std::vector<TGot> DataFrames(const std::vector<TGot> &AGot) {
  std::vector<TGot> out;
  for (const TGot &g : AGot)
    if (!g.mark)
      out.push_back(g);
  return out;
}

// ---- Video timestamps ----

// Where a video frame's pts and duration come from: the packets' own timing, the
// prediction when the packets have none (unreliable or missing), and a rate forced with
// -r whatever the packets say. The end frame carries the end of the last frame.
TEST_F(FFmpegDecTest, VideoTimestampsAndDurations) {
  enum TTiming { tsGiven, tsNone, tsGap };
  const struct {
    const char *name;
    TTiming timing;
    int32_t flags;
    AVRational rate;        // the decoder's input frame rate
    AVRational outTb;       // expected time base of the frames
    int64_t step, duration; // expected pts step and frame duration, in outTb
  } cases[] = {
      {"given", tsGiven, 0, {25, 1}, {1, 90000}, 3600, 3600},
      {"none", tsNone, 0, {25, 1}, {1, 90000}, 3600, 0},
      {"unreliable", tsGiven, DEC_TS_UNRELIABLE, {25, 1}, {1, 90000}, 3600, 3600},
      {"gap", tsGap, 0, {25, 1}, {1, 90000}, 3600, 3600},
      {"forced", tsGiven, DEC_FRAMERATE_FORCED, {10, 1}, {1, 10}, 1, 1},
  };
  constexpr int Frames = 10;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TEncoded enc;
    Encode("mpeg4", Frames, enc);
    ASSERT_EQ(enc.packets.size(), size_t(Frames));
    for (size_t i = 0; i < enc.packets.size(); i++) {
      AVPacket *p = enc.packets[i].get();
      // a container's own idea of a duration, which a forced rate must override
      p->duration = c.timing == tsNone ? 0 : 3600;
      p->pts = p->dts = c.timing == tsNone || (c.timing == tsGap && i == 4) ? AV_NOPTS_VALUE : int64_t(i) * 3600;
      p->time_base = {1, 90000};
    }
    TRig rig;
    std::vector<TGot> got;
    const SchNode src = rig.AddSource(std::move(enc.packets));
    const int dec = rig.AddDecoder(src, enc.par, {1, 90000}, c.flags, c.rate);
    ASSERT_GE(dec, 0);
    SchNode out;
    ASSERT_EQ(DecoderRequestView(rig.Decoder(), nullptr, out), 0);
    rig.AddSink(out, got);
    ASSERT_EQ(rig.Run(), 0);

    const std::vector<TGot> frames = DataFrames(got);
    ASSERT_EQ(frames.size(), size_t(Frames));
    for (size_t i = 0; i < frames.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(frames[i].pts, int64_t(i) * c.step);
      EXPECT_EQ(av_cmp_q(frames[i].tb, c.outTb), 0);
      EXPECT_EQ(frames[i].duration, c.duration);
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().mark, FRAME_MARK_EOF);
    EXPECT_EQ(got.back().pts, int64_t(Frames) * c.step);
    EXPECT_EQ(av_cmp_q(got.back().tb, c.outTb), 0);
    EXPECT_EQ(rig.Decoder().frames_decoded, uint64_t(Frames));
  }
}

// ---- Audio timestamps ----

// A change from 44100 Hz to 48000 Hz: timestamps are kept in 1/7056000 (the least common
// multiple of the rates), so the 48000 Hz frames start where the 44100 Hz ones ended
// (rounded once) and then advance by exactly their sample count; every frame leaves in
// 1/sample rate. The packets come without timestamps, as after a rate change in an
// elementary stream.
TEST_F(FFmpegDecTest, AudioTimestampsAcrossASampleRateChange) {
  TEncoded a, b;
  Encode("mp2", 10, a, 44100);
  Encode("mp2", 6, b, 48000);
  const size_t Total = a.packets.size() + b.packets.size();
  std::vector<TAVPacketPtr> packets;
  for (auto *list : {&a.packets, &b.packets})
    for (TAVPacketPtr &p : *list) {
      p->pts = p->dts = AV_NOPTS_VALUE;
      p->duration = 0;
      packets.push_back(std::move(p));
    }
  TRig rig;
  std::vector<TGot> got;
  const SchNode src = rig.AddSource(std::move(packets));
  const int dec = rig.AddDecoder(src, a.par, {1, 44100});
  ASSERT_GE(dec, 0);
  rig.AddSink(SchNode{SCH_NODE_DEC, unsigned(dec), 0}, got);
  ASSERT_EQ(rig.Run(), 0);

  // the decoder tells the new rate from the frame after the first new packet on
  const std::vector<TGot> frames = DataFrames(got);
  ASSERT_EQ(frames.size(), Total);
  size_t before = 0;
  while (before < frames.size() && frames[before].sample_rate == 44100)
    before++;
  ASSERT_GE(before, a.packets.size());
  ASSERT_LT(before, frames.size());
  const int64_t switchPts = ff::av_rescale(int64_t(before) * 1152, 48000, 44100); // rounded once
  for (size_t i = 0; i < frames.size(); i++) {
    SCOPED_TRACE(i);
    const bool old = i < before;
    EXPECT_EQ(frames[i].sample_rate, old ? 44100 : 48000);
    EXPECT_EQ(av_cmp_q(frames[i].tb, AVRational{1, old ? 44100 : 48000}), 0);
    EXPECT_EQ(frames[i].pts, old ? int64_t(i) * 1152 : switchPts + int64_t(i - before) * 1152);
    EXPECT_EQ(frames[i].duration, 1152);
  }
  // the end in the internal base: exactly the samples of both rates
  ASSERT_EQ(got.back().mark, FRAME_MARK_EOF);
  EXPECT_EQ(av_cmp_q(got.back().tb, AVRational{1, 7056000}), 0);
  EXPECT_EQ(got.back().pts, int64_t(before) * 1152 * 160 + int64_t(Total - before) * 1152 * 147);
  EXPECT_EQ(rig.Decoder().samples_decoded, uint64_t(Total * 1152));
}

// ---- Decode errors ----

// Broken packets are counted and skipped; the run fails only when their share exceeds
// -max_error_rate (2/3 by default), or at the first one with -xerror.
TEST_F(FFmpegDecTest, DecodeErrorsAndTheErrorRate) {
  const struct {
    const char *name;
    std::vector<int> bad; // packets replaced by zeros
    bool xerror;
    int result;
    uint64_t frames, errors;
    const char *line;
  } cases[] = {
      {"one of four", {1}, false, 0, 3, 1, "Error submitting packet to decoder"},
      {"three of four", {0, 1, 3}, false, ERROR_RATE_EXCEEDED, 1, 3,
       "Decode error rate 0.75 exceeds maximum 0.666667"},
      {"xerror", {1}, true, AVERROR_INVALIDDATA, 1, 1, "Error submitting packet to decoder"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TEncoded enc;
    Encode("mp2", 4, enc);
    ASSERT_EQ(enc.packets.size(), 4u);
    for (int i : c.bad)
      memset(enc.packets[size_t(i)]->data, 0, size_t(enc.packets[size_t(i)]->size));
    TLogCollector log(llError);
    TRig rig;
    rig.task.Fexit_on_error = c.xerror;
    std::vector<TGot> got;
    const SchNode src = rig.AddSource(std::move(enc.packets));
    const int dec = rig.AddDecoder(src, enc.par, {1, 44100});
    ASSERT_GE(dec, 0);
    rig.AddSink(SchNode{SCH_NODE_DEC, unsigned(dec), 0}, got);
    EXPECT_EQ(rig.Run(), c.result);
    EXPECT_EQ(rig.Decoder().frames_decoded, c.frames);
    EXPECT_EQ(rig.Decoder().decode_errors, c.errors);
    EXPECT_EQ(DataFrames(got).size(), size_t(c.frames));
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
  }
}

// ---- Subtitles ----

// Subtitles leave as frames carrying a copy of the subtitle. With -fix_sub_duration one
// is held back until the next arrives and cut to end where that starts; one cut to
// nothing is dropped; a timing signal cuts the held one and holds its remainder, which
// still ends where the subtitle ended; the last one leaves at the end as it is.
// Heartbeats pass through as frames without data.
TEST_F(FFmpegDecTest, SubtitlesAndFixSubDuration) {
  struct TSent {
    int64_t pts;   // ms
    uint32_t end;  // display time, ms
  };
  const struct {
    const char *name;
    int32_t flags;
    std::vector<TSent> expected;
  } cases[] = {
      {"as they come", 0, {{0, 2000}, {1500, 1000}, {1500, 1000}, {4000, 1000}}},
      // 1500 cut from 2000; the second at 1500 cut to 0 and dropped; the third cut at
      // the signal (2000), its remainder (to 2500) sent when the last arrives; the last
      // at the end
      {"fixed", DEC_FIX_SUB_DURATION, {{0, 1500}, {1500, 500}, {2000, 500}, {4000, 1000}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TAVPacketPtr> packets;
    packets.push_back(SubPacket("one", 0, 2000));
    packets.push_back(SubPacket("two", 1500, 1000));
    packets.push_back(MarkPacket(PKT_MARK_SUB_HEARTBEAT, 1600, {1, 1000}));
    packets.push_back(SubPacket("three", 1500, 1000));
    packets.push_back(MarkPacket(PKT_MARK_FIX_SUB_DURATION, 2000, {1, 1000}));
    // after the remainder ended: nothing to cut, nothing shown again
    packets.push_back(MarkPacket(PKT_MARK_FIX_SUB_DURATION, 3000, {1, 1000}));
    packets.push_back(SubPacket("four", 4000, 1000));
    TRig rig;
    std::vector<TGot> got;
    TCodecParametersPtr par(ff::avcodec_parameters_alloc());
    par->codec_type = AVMEDIA_TYPE_SUBTITLE;
    par->codec_id = AV_CODEC_ID_SUBRIP;
    const SchNode src = rig.AddSource(std::move(packets));
    const int dec = rig.AddDecoder(src, par.get(), {1, 1000}, c.flags);
    ASSERT_GE(dec, 0);
    rig.AddSink(SchNode{SCH_NODE_DEC, unsigned(dec), 0}, got);
    ASSERT_EQ(rig.Run(), 0);

    std::vector<TSent> sent;
    int heartbeats = 0;
    for (const TGot &g : got) {
      if (g.mark == FRAME_MARK_SUB_HEARTBEAT) {
        heartbeats++;
        EXPECT_EQ(g.pts, 1600);
        continue;
      }
      if (g.mark)
        continue;
      EXPECT_EQ(g.rects, 1u);
      EXPECT_EQ(g.pts, g.sub_pts); // in µs
      sent.push_back({g.sub_pts / 1000, g.sub_end});
    }
    EXPECT_EQ(heartbeats, 1);
    ASSERT_EQ(sent.size(), c.expected.size());
    for (size_t i = 0; i < sent.size(); i++) {
      EXPECT_EQ(sent[i].pts, c.expected[i].pts) << i;
      EXPECT_EQ(sent[i].end, c.expected[i].end) << i;
    }
    EXPECT_EQ(got.back().mark, FRAME_MARK_EOF);
    EXPECT_EQ(rig.Decoder().frames_decoded, 4u);
  }
}

// ---- Views ----

// View requests map to decoder outputs: the base view (none given) is output 0, a
// repeated request gets its earlier output, each new one a further output, at most 64;
// -view_ids set by hand allows only the plain request.
TEST_F(FFmpegDecTest, ViewRequestsAndOutputs) {
  TEncoded enc;
  Encode("mpeg4", 1, enc);
  {
    TRig rig;
    const SchNode src = rig.AddSource({});
    ASSERT_GE(rig.AddDecoder(src, enc.par, {1, 25}), 0);
    TDecoder &dec = rig.Decoder();
    const TViewSpecifier base{VIEW_SPECIFIER_TYPE_IDX, 0}, second{VIEW_SPECIFIER_TYPE_IDX, 1},
        all{VIEW_SPECIFIER_TYPE_ALL, 7}, allAgain{VIEW_SPECIFIER_TYPE_ALL, 0}, none{};
    const struct {
      const TViewSpecifier *vs;
      unsigned out;
    } requests[] = {{nullptr, 0}, {&base, 0}, {&none, 0}, {&second, 1}, {&all, 2}, {&allAgain, 2}, {&second, 1}};
    for (const auto &r : requests) {
      SchNode out;
      ASSERT_EQ(DecoderRequestView(dec, r.vs, out), 0);
      EXPECT_EQ(out.kind, SCH_NODE_DEC);
      EXPECT_EQ(out.sub_index, r.out);
    }
    TLogCollector log(llError);
    int ret = 0;
    for (uint32_t id = 0; id < 70 && ret == 0; id++) {
      const TViewSpecifier vs{VIEW_SPECIFIER_TYPE_ID, id};
      SchNode out;
      ret = DecoderRequestView(dec, &vs, out);
    }
    EXPECT_EQ(ret, AVERROR(ENOSYS));
    EXPECT_NE(log.Text().find("Too many view specifiers"), std::string::npos);
  }
  {
    TLogCollector log(llWarning);
    TRig rig;
    TDecoderOptions opts;
    opts.name = "0:0";
    opts.codec = ff::avcodec_find_decoder(enc.par->codec_id);
    opts.par = enc.par;
    opts.time_base = {1, 25};
    TAVDict decOpts;
    ff::av_dict_set(decOpts.addr(), "view_ids", "-1", 0);
    TDecoderPtr dec;
    // the option is the hevc decoder's: left unused here, it fails the opening
    EXPECT_LT(DecoderInit(rig.task, rig.sch, decOpts.addr(), opts, dec, nullptr), 0);
    ASSERT_TRUE(dec);
    EXPECT_NE(log.Text().find("Manually selecting views with -view_ids is not recommended"), std::string::npos);
    SchNode out;
    EXPECT_EQ(DecoderRequestView(*dec, nullptr, out), 0);
    const TViewSpecifier vs{VIEW_SPECIFIER_TYPE_IDX, 1};
    EXPECT_EQ(DecoderRequestView(*dec, &vs, out), AVERROR(EINVAL));
    EXPECT_NE(log.Text().find("cannot be combined with view selection via stream specifiers"), std::string::npos);
  }
}

// A decoder that knows nothing of views decodes its base view as usual; asking it for
// a second view fails the decoding with a clear message.
TEST_F(FFmpegDecTest, SecondViewOfASingleViewCodecFails) {
  for (bool twoViews : {false, true}) {
    SCOPED_TRACE(twoViews);
    TEncoded enc;
    Encode("mpeg4", 3, enc);
    for (size_t i = 0; i < enc.packets.size(); i++)
      enc.packets[i]->time_base = {1, 25};
    TLogCollector log(llError);
    TRig rig;
    std::vector<TGot> base, other;
    const SchNode src = rig.AddSource(std::move(enc.packets));
    ASSERT_GE(rig.AddDecoder(src, enc.par, {1, 25}), 0);
    SchNode out0, out1;
    ASSERT_EQ(DecoderRequestView(rig.Decoder(), nullptr, out0), 0);
    rig.AddSink(out0, base);
    if (twoViews) {
      const TViewSpecifier vs{VIEW_SPECIFIER_TYPE_IDX, 1};
      ASSERT_EQ(DecoderRequestView(rig.Decoder(), &vs, out1), 0);
      rig.AddSink(out1, other);
    }
    const int ret = rig.Run();
    if (!twoViews) {
      EXPECT_EQ(ret, 0);
      EXPECT_EQ(DataFrames(base).size(), 3u);
      continue;
    }
    EXPECT_NE(ret, 0);
    EXPECT_NE(log.Text().find("Multiview decoding requested, but decoder 'mpeg4' does not support it"),
              std::string::npos)
        << log.Text();
    EXPECT_TRUE(DataFrames(base).empty());
  }
}

// ---- Input streams ----

class FFmpegDecInputTest : public FFmpegDecTest {
protected:
  void SetUp() override {
    FFmpegDecTest::SetUp();
    dir = TestTempDir();
  }

  // A clip of mpeg4 video (64x48, 25 per second) and mp2 audio, with subrip subtitles
  // when asked, and without video when asked.
  std::string Clip(const std::string &AName, bool AVideo = true, bool ASubtitles = false, double ASeconds = 1.0) {
    TClipSpec spec;
    spec.format = "matroska";
    spec.duration = ASeconds;
    if (AVideo) {
      TClipVideo v;
      v.codec = "mpeg4";
      v.width = 64;
      v.height = 48;
      v.max_b_frames = 0;
      spec.video.push_back(v);
    }
    TClipAudio a;
    a.codec = "mp2";
    spec.audio.push_back(a);
    if (ASubtitles) {
      TClipSubtitle s;
      s.codec = "subrip";
      spec.subtitles.push_back(s);
    }
    std::string path = dir + AName, error;
    EXPECT_EQ(MakeMediaClip(path, spec, &error), 0) << error;
    return path;
  }

  // Opens the inputs of ACmd (no output: the parse answers -1 after opening them).
  static void Open(TCustomFFmpeg &ATask, const std::string &ACmd) {
    ASSERT_EQ(ATask.ParseOptions(ACmd), -1) << ATask.LastErrMsg();
    ASSERT_EQ(ATask.LastErrMsg(), "At least one output file must be specified");
  }

  std::string dir;
};

// What a filter input learns from the stream that feeds it: its name, the file's -ss/-t
// as trims (on the timeline -copyts keeps), a forced frame rate, the flags, and the
// decoder's parameters to fall back on.
TEST_F(FFmpegDecInputTest, FilterInputOptionsFromTheStream) {
  const std::string clip = Clip("in.mkv");
  const struct {
    std::string opts;
    int64_t trimStart, trimEnd; // -1: the file's start time plus 500000
    AVRational rate;
    int32_t flags;
  } cases[] = {
      {"", AV_NOPTS_VALUE, INT64_MAX, {25, 1}, INPUT_AUTOROTATE | INPUT_REINIT},
      {"-ss 0.5 -t 0.25", 0, 250000, {25, 1}, INPUT_AUTOROTATE | INPUT_REINIT},
      {"-ss 0.5 -t 0.25 -noaccurate_seek", AV_NOPTS_VALUE, 250000, {25, 1}, INPUT_AUTOROTATE | INPUT_REINIT},
      {"-copyts -ss 0.5 -t 0.25", -1, -1, {25, 1}, INPUT_AUTOROTATE | INPUT_REINIT},
      {"-r 10 -noautorotate -reinit_filter 0", AV_NOPTS_VALUE, INT64_MAX, {10, 1}, INPUT_CFR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.opts);
    TCustomFFmpeg task;
    Open(task, c.opts + " -i " + clip);
    TInputFile &f = *task.Finput_files[0];
    TInputFilter ifilter;
    TInputFilterOptions opts;
    SchNode src;
    ASSERT_EQ(InputStreamFilterAdd(*f.streams[0], ifilter, true, nullptr, opts, src), 0);
    EXPECT_EQ(src.kind, SCH_NODE_DEC);
    EXPECT_EQ(opts.name, "0:0");
    const int64_t copyStart = f.ctx->start_time + 500000;
    EXPECT_EQ(opts.trim_start_us, c.trimStart == -1 ? copyStart : c.trimStart);
    EXPECT_EQ(opts.trim_end_us, c.trimEnd == -1 ? copyStart + 250000 : c.trimEnd);
    EXPECT_EQ(av_cmp_q(opts.framerate, c.rate), 0);
    EXPECT_EQ(opts.flags, c.flags);
    ASSERT_TRUE(opts.fallback);
    EXPECT_EQ(opts.fallback->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(opts.fallback->width, 64);
    EXPECT_EQ(opts.fallback->height, 48);
    EXPECT_EQ(av_cmp_q(opts.fallback->time_base, f.streams[0]->st->time_base), 0);
    ASSERT_EQ(f.streams[0]->filters.size(), 1u);
    EXPECT_EQ(f.streams[0]->filters[0], &ifilter);
    // a second consumer shares the decoder and its output
    TInputFilter second;
    TInputFilterOptions opts2;
    SchNode src2;
    ASSERT_EQ(InputStreamFilterAdd(*f.streams[0], second, false, nullptr, opts2, src2), 0);
    EXPECT_EQ(src2.index, src.index);
    EXPECT_EQ(src2.sub_index, src.sub_index);
    // the audio stream falls back on the decoder's audio parameters
    TInputFilter audio;
    TInputFilterOptions aopts;
    ASSERT_EQ(InputStreamFilterAdd(*f.streams[1], audio, true, nullptr, aopts, src), 0);
    EXPECT_EQ(aopts.fallback->sample_rate, 44100);
    EXPECT_EQ(aopts.fallback->ch_layout.nb_channels, 2);
    EXPECT_NE(aopts.fallback->format, AV_SAMPLE_FMT_NONE);
  }
}

// The canvas that subtitles are drawn on: -canvas_size, else the video of the same file,
// else 720x576.
TEST_F(FFmpegDecInputTest, SubtitleCanvasSize) {
  const std::string withVideo = Clip("v.mkv", true, true), noVideo = Clip("a.mkv", false, true);
  const struct {
    std::string cmd;
    int w, h;
  } cases[] = {
      {"-i " + withVideo, 64, 48},
      {"-canvas_size 320x240 -i " + withVideo, 320, 240},
      {"-i " + noVideo, 720, 576},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cmd);
    TCustomFFmpeg task;
    Open(task, c.cmd);
    TInputFile &f = *task.Finput_files[0];
    TInputStream *sub = nullptr;
    for (TInputStream *ist : f.streams)
      if (ist->par->codec_type == AVMEDIA_TYPE_SUBTITLE)
        sub = ist;
    ASSERT_NE(sub, nullptr);
    TInputFilter ifilter;
    TInputFilterOptions opts;
    SchNode src;
    ASSERT_EQ(InputStreamFilterAdd(*sub, ifilter, false, nullptr, opts, src), 0);
    EXPECT_EQ(opts.sub2video_width, c.w);
    EXPECT_EQ(opts.sub2video_height, c.h);
  }
}

// Decoding a real input through its demuxer: every frame arrives with timestamps that
// continue across a -stream_loop pass (the audio decoder tells the demuxer where the pass
// ended, its last frame included), and closing the input reports the decoded frames.
TEST_F(FFmpegDecInputTest, DecodingThroughTheDemuxerWithALoop) {
  const std::string clip = Clip("in.mkv", false);
  TLogCollector log(llVerbose);
  std::vector<TGot> got;
  {
    TCustomFFmpeg task;
    Open(task, "-stream_loop 1 -i " + clip);
    TInputFile &f = *task.Finput_files[0];
    SchNode src;
    ASSERT_EQ(InputStreamUse(*f.streams[0], true, src), 0);
    EXPECT_EQ(src.kind, SCH_NODE_DEC);
    EXPECT_EQ(InputStreamUse(*f.streams[0], true, src), 0); // the same decoder
    TRig rig(task);
    rig.AddSink(src, got);
    ASSERT_EQ(rig.Run(), 0);

    const std::vector<TGot> frames = DataFrames(got);
    ASSERT_GT(frames.size(), 4u);
    int64_t samples = 0;
    for (size_t i = 0; i < frames.size(); i++) {
      EXPECT_EQ(av_cmp_q(frames[i].tb, AVRational{1, 44100}), 0);
      // the container's millisecond timestamps allow one millisecond of rounding; a pass
      // that restarted at its last packet instead of its end would overlap by a frame
      if (i) {
        EXPECT_LE(std::abs(frames[i].pts - (frames[i - 1].pts + frames[i - 1].duration)), 44) << "frame " << i;
      }
      samples += frames[i].nb_samples;
    }
    // two passes of about a second
    EXPECT_NEAR(double(samples) / 44100, 2.0, 0.1);
    EXPECT_EQ(f.streams[0]->decoder->samples_decoded, uint64_t(samples));
    task.Cleanup();
  }
  EXPECT_NE(log.Text().find(" frames decoded; 0 decode errors"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("Decoder thread received flush packet"), std::string::npos);
}

// -top sets the field order of every frame, bottom first included (-top 0); the
// deprecation is said once.
TEST_F(FFmpegDecInputTest, FieldOrderFromTop) {
  const std::string clip = Clip("in.mkv", true, false, 0.4);
  const struct {
    const char *opts;
    bool topFirst;
    size_t warnings;
  } cases[] = {{"", false, 0}, {"-top 1", true, 1}, {"-top 0", false, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.opts);
    TLogCollector log(llWarning);
    TCustomFFmpeg task;
    Open(task, std::string(c.opts) + " -i " + clip);
    SchNode src;
    ASSERT_EQ(InputStreamUse(*task.Finput_files[0]->streams[0], true, src), 0);
    TRig rig(task);
    std::vector<TGot> got;
    rig.AddSink(src, got);
    ASSERT_EQ(rig.Run(), 0);
    task.Cleanup();
    const std::vector<TGot> frames = DataFrames(got);
    ASSERT_EQ(frames.size(), 10u);
    for (const TGot &f : frames)
      EXPECT_EQ(bool(f.flags & AV_FRAME_FLAG_TOP_FIELD_FIRST), c.topFirst);
    size_t warnings = 0;
    for (const std::string &e : log.Entries())
      warnings += e.find("-top is deprecated, use the setfield filter instead") != std::string::npos;
    EXPECT_EQ(warnings, c.warnings);
  }
}

// A stream the libraries cannot decode (KLV data) fails plainly.
TEST_F(FFmpegDecInputTest, NoDecoderForTheStream) {
  TClipSpec spec;
  spec.format = "mpegts";
  spec.duration = 1;
  spec.data.push_back(TClipData());
  const std::string clip = dir + "data.ts";
  std::string error;
  ASSERT_EQ(MakeMediaClip(clip, spec, &error), 0) << error;
  TLogCollector log(llError);
  TCustomFFmpeg task;
  Open(task, "-i " + clip);
  SchNode src;
  EXPECT_EQ(InputStreamUse(*task.Finput_files[0]->streams[0], true, src), AVERROR(EINVAL));
  EXPECT_NE(log.Text().find("Decoding requested, but no decoder found for: klv"), std::string::npos) << log.Text();
}

// ---- Loopback decoders ----

TEST_F(FFmpegDecInputTest, LoopbackDecoderArgumentErrors) {
  const std::string clip = Clip("in.mkv");
  const std::string out = dir + "out.mkv";
  const struct {
    std::string output, dec;
    int result;
    const char *line;
  } cases[] = {
      {"-c copy", "-dec 3:0", AVERROR(EINVAL), "Invalid output file index '3' in 3:0"},
      {"-c copy", "-dec 0:9", AVERROR(EINVAL), "Invalid output stream index '9' in 0:9"},
      {"-c copy", "-dec 0", AVERROR(EINVAL), "Invalid output stream index in 0: expected <file index>:<stream index>"},
      {"-c copy", "-dec 0:0", AVERROR(EINVAL), "Output stream 0:0 has no encoder"},
      {"-c:v mpeg4 -an", "-c nosuchdecoder -dec 0:0", AVERROR_DECODER_NOT_FOUND, "No such decoder: nosuchdecoder"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dec);
    TLogCollector log(llError);
    TCustomFFmpeg task;
    EXPECT_EQ(task.ParseOptions("-y -i " + clip + " " + c.output + " " + out + " " + c.dec), c.result);
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
  }
}

} // namespace
