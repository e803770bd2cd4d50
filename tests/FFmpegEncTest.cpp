// Encoding: the statistics line formats and their shared files, forced keyframes, the
// -vstats line, and (through whole tasks) the encoder's open, limits, warnings and
// single steps.
#include "FFmpeg.h"
#include "FFUtils.h"
#include "FFmpegEnc.h"
#include "CmdTestSupport.h"
#include "LogCollector.h"
#include "TaskRun.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace {

// Splits text with getline, so a final newline adds no empty entry and empty text yields no lines;
// every line-count check below depends on that.
std::vector<std::string> Lines(const std::string &AText) {
  std::vector<std::string> lines;
  std::istringstream in(AText);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// An output file with streams that belong to a task, enough for the routines that
// work on one stream at a time.
class FFmpegEncTest : public ::testing::Test {
protected:
  // The libraries are loaded before the task is made. File points at the task so that every stream
  // added later reaches the task's shared state: the stats file list and the -vstats settings.
  void SetUp() override {
    EnsureLibAV();
    Dir = TestTempDir();
    Task = std::make_unique<TCustomFFmpeg>();
    File.task = Task.get();
  }
  // Each stream is owned through a unique_ptr. The returned reference therefore stays valid when
  // later calls grow the vector. The index is the stream's position, so successive streams in one
  // test get 0, 1, 2 and so on.
  TOutputStream &AddStream(AVMediaType AType, TInputStream *AIst) {
    auto ost = std::make_unique<TOutputStream>();
    ost->type_ = AType;
    ost->file_ = &File;
    ost->index = int(Streams.size());
    ost->ist = AIst;
    Streams.push_back(std::move(ost));
    return *Streams.back();
  }
  // A per-test temporary folder; every file path below is built under it.
  std::string Dir;
  std::unique_ptr<TCustomFFmpeg> Task; // made once the libraries are loaded
  TOutputFile File;
  std::vector<std::unique_ptr<TOutputStream>> Streams;
};

// For each format, Pre selects pre- or post-encoding directives and WithInput decides whether the
// stream has an input stream. Types lists every parsed component, and Literals gives only the text
// of the literal ones, in order. For example, the escaped "n=\{n\} {n}\" yields the literal "n={n}
// ", then {n}, then a trailing literal backslash.
TEST_F(FFmpegEncTest, StatsFormatParsing) {
  TInputStream ist;
  const struct {
    const char *Format;
    bool Pre;
    bool WithInput;
    int Result;
    std::vector<TEncStatsType> Types; // on success
    std::vector<std::string> Literals;
    const char *Log;
  } cases[] = {
      {"{fidx} {sidx} {n} {t}", true, true, 0,
       {ENC_STATS_FILE_IDX, ENC_STATS_LITERAL, ENC_STATS_STREAM_IDX, ENC_STATS_LITERAL, ENC_STATS_FRAME_NUM,
        ENC_STATS_LITERAL, ENC_STATS_PTS_TIME},
       {" ", " ", " "}, ""},
      {"n=\\{n\\} {n}\\", false, true, 0, {ENC_STATS_LITERAL, ENC_STATS_FRAME_NUM, ENC_STATS_LITERAL},
       {"n={n} ", "\\"}, ""},
      {"plain text", true, true, 0, {ENC_STATS_LITERAL}, {"plain text"}, ""},
      {"{sn}{samp}{ni}", true, true, 0, {ENC_STATS_SAMPLE_NUM, ENC_STATS_NB_SAMPLES, ENC_STATS_FRAME_NUM_IN}, {}, ""},
      {"{dts}{dt}{size}{br}{abr}{key}", false, true, 0,
       {ENC_STATS_DTS, ENC_STATS_DTS_TIME, ENC_STATS_PKT_SIZE, ENC_STATS_BITRATE, ENC_STATS_AVG_BITRATE,
        ENC_STATS_KEYFRAME},
       {}, ""},
      {"{n} {ptsi}", true, false, 0, {ENC_STATS_FRAME_NUM, ENC_STATS_LITERAL, ENC_STATS_PTS_IN}, {" "},
       "Format directive \"ptsi\" is unavailable, because this output stream has no associated input stream\n"},
      {"a {} b", true, true, AVERROR(EINVAL), {}, {}, "Empty formatting directive in: a {} b\n"},
      {"{n", true, true, AVERROR(EINVAL), {}, {}, "Missing closing brace in: {n\n"},
      {"{n} {size}", true, true, AVERROR(EINVAL), {}, {}, "Format directive \"size\" may only be used post-encoding\n"},
      {"{samp}", false, true, AVERROR(EINVAL), {}, {}, "Format directive \"samp\" may only be used pre-encoding\n"},
      {"{frame}", true, true, AVERROR(EINVAL), {}, {}, "Invalid format directive: frame\n"},
  };
  // Every case names this same path, which is what the file count at the end relies on.
  const std::string path = Dir + "/stats.log";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Format);
    // A new stream for each case keeps components from one format out of the next.
    TOutputStream &ost = AddStream(AVMEDIA_TYPE_VIDEO, c.WithInput ? &ist : nullptr);
    TEncStats stats;
    TLogCapture capture;
    ASSERT_EQ(EncStatsInit(ost, stats, c.Pre, path.c_str(), c.Format), c.Result);
    // On success the warning log must be empty, except in the ptsi case. That directive is warned
    // about but still kept as a component.
    EXPECT_EQ(capture.Text(AV_LOG_WARNING), c.Log);
    if (c.Result < 0)
      continue;
    std::vector<TEncStatsType> types;
    std::vector<std::string> literals;
    for (const TEncStatsComponent &comp : stats.components) {
      types.push_back(comp.type_);
      if (comp.type_ == ENC_STATS_LITERAL)
        literals.push_back(comp.str);
    }
    EXPECT_EQ(types, c.Types);
    EXPECT_EQ(literals, c.Literals);
    // A successful parse always leaves the stats bound to an open file.
    EXPECT_NE(stats.io, nullptr);
  }
  // every successful case named the same file: one file, opened once
  TLock lock(Task->Fenc_stats_files.lock);
  EXPECT_EQ(Task->Fenc_stats_files.files.size(), 1u);
}

// A failed open returns a negative error and logs the path with the system's reason. It also
// leaves the shared list without an entry for the path.
TEST_F(FFmpegEncTest, StatsFileThatCannotBeOpened) {
  TOutputStream &ost = AddStream(AVMEDIA_TYPE_AUDIO, nullptr);
  TEncStats stats;
  TLogCapture capture;
  const std::string path = Dir + "/no/such/folder/stats.log";
  EXPECT_LT(EncStatsInit(ost, stats, true, path.c_str(), "{n}"), 0);
  EXPECT_NE(capture.Text().find("Error opening stats file '" + path + "': No such file or directory"),
            std::string::npos);
  TLock lock(Task->Fenc_stats_files.lock);
  EXPECT_TRUE(Task->Fenc_stats_files.files.empty());
}

// Two streams naming one post-encoding file must get the same io. Their threads then write
// concurrently, and each line must still parse whole and in per-stream order, so lines never tear
// or interleave.
TEST_F(FFmpegEncTest, StreamsSharingAStatsFileWriteWholeLines) {
  const std::string path = Dir + "/shared.log";
  TOutputStream *osts[2];
  TEncStats stats[2];
  for (int i = 0; i < 2; i++) {
    osts[i] = &AddStream(AVMEDIA_TYPE_VIDEO, nullptr);
    ASSERT_EQ(EncStatsInit(*osts[i], stats[i], false, path.c_str(), "{fidx}:{sidx} n={n} pts={pts} size={size} {key}"), 0);
  }
  ASSERT_EQ(stats[0].io, stats[1].io);

  // A few thousand lines per thread makes overlapping writes likely.
  constexpr int lines = 3000;
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; i++)
    writers.emplace_back([&, i] {
      // Each thread has its own packet; only the stats file is shared between them.
      TAVPacketPtr pkt(ff::av_packet_alloc());
      pkt->time_base = {1, 25};
      // The size differs per thread (100 or 101), so each line can be matched to its stream.
      pkt->size = 100 + i;
      for (int n = 0; n < lines; n++) {
        pkt->pts = pkt->dts = n;
        pkt->flags = n % 12 == 0 ? AV_PKT_FLAG_KEY : 0;
        // The check below expects {n} to print the counter passed here, in the order written.
        EncStatsWritePacket(*osts[i], stats[i], pkt.get(), uint64_t(n));
      }
    });
  for (auto &w : writers)
    w.join();
  // Cleanup closes the shared file, so everything written is in it before it is read.
  Task->Cleanup(); // closes the file

  // next holds the n each stream's following line must carry; lines of the two streams may
  // alternate freely.
  int next[2] = {0, 0};
  for (const std::string &line : Lines(ReadFileBytes(path))) {
    int file = -1, stream = -1, n = -1, size = -1;
    long long pts = -1;
    char key = 0;
    // All six fields must match, so a merged or torn line fails here.
    ASSERT_EQ(sscanf(line.c_str(), "%d:%d n=%d pts=%lld size=%d %c", &file, &stream, &n, &pts, &size, &key), 6)
        << line;
    ASSERT_TRUE(stream == 0 || stream == 1) << line;
    EXPECT_EQ(n, next[stream]++) << line;
    EXPECT_EQ(pts, n);
    EXPECT_EQ(size, 100 + stream);
    EXPECT_EQ(key, n % 12 == 0 ? 'K' : 'N');
  }
  // Each stream must have written every one of its lines.
  EXPECT_EQ(next[0], lines);
  EXPECT_EQ(next[1], lines);
}

// Forced keyframes of a 25 fps stream starting at pts 10 (time base 1/25): the frames
// forced among the first 130.
TEST_F(FFmpegEncTest, ForcedKeyframes) {
  // Forced holds the pts of each forced frame; in the list case that is the loop counter plus 10.
  struct TCase {
    const char *Name;
    std::vector<int64_t> List; // µs
    const char *Expr;
    bool Source;
    std::vector<int> Forced; // frame numbers
  } cases[] = {
      // each entry forces the first frame at or after it: an entry before the first
      // frame forces that frame, two entries within one frame interval force two frames
      {"list", {0, 500000, 1000000, 1010000, 3000000}, nullptr, false, {10, 13, 25, 26, 75}},
      {"expr", {}, "gte(t,n_forced*2)", false, {0, 50, 100}},
      {"source", {}, nullptr, true, {0, 12, 24, 36, 48, 60, 72, 84, 96, 108, 120}},
  };
  // The order of these names fixes the indices of expr_const_values, so entries 2 and 3 are
  // prev_forced_n and prev_forced_t.
  static const char *const names[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};
  for (TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    TKeyframeForceCtx kf;
    kf.pts = c.List;
    if (c.Expr) {
      AVExpr *expr = nullptr;
      ASSERT_GE(ff::av_expr_parse(&expr, c.Expr, names, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
      kf.pexpr.reset(expr);
      // NAN marks that no frame has been forced yet, which the trace lines print as nan.
      kf.expr_const_values[2] = kf.expr_const_values[3] = NAN;
    }
    if (c.Source)
      kf.type_ = KF_FORCE_SOURCE;
    // One frame is reused; only its pts and key flag change per step. In the source case, the flag
    // on every 12th frame gives the expected 0, 12, ... 120.
    TAVFramePtr frame(ff::av_frame_alloc());
    frame->time_base = {1, 25};
    std::vector<int> forced;
    for (int n = 0; n < 130; n++) {
      // a list starts at pts 10 so that the entry at 0 is late; the others start at 0
      frame->pts = c.List.empty() ? n : n + 10;
      frame->flags = n % 12 == 0 ? AV_FRAME_FLAG_KEY : 0;
      // Worked list case: 500000 µs is pts 12.5, so pts 13 is forced. 1010000 µs is pts 25.25, so
      // pts 26 is forced. In the expr case, t must reach 2 s after one forced frame (pts 50) and 4
      // s after two (pts 100).
      if (ForcedKeyframeApply(kf, nullptr, *frame) == AV_PICTURE_TYPE_I)
        forced.push_back(int(frame->pts));
    }
    EXPECT_EQ(forced, c.Forced);
  }
}

// With time base 1/4 and pts 100 to 109, t runs 0, 0.25 ... 2.25. After the force at t=0, n_forced
// is 1, so the next force needs t of at least 2, which is n=8. Each evaluation logs a line, and
// each force adds one more, giving 12 lines.
TEST_F(FFmpegEncTest, ForcedKeyframeExpressionTraceLines) {
  static const char *const names[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};
  TKeyframeForceCtx kf;
  AVExpr *expr = nullptr;
  ASSERT_GE(ff::av_expr_parse(&expr, "gte(t,n_forced*2)", names, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
  kf.pexpr.reset(expr);
  kf.expr_const_values[2] = kf.expr_const_values[3] = NAN;
  TAVFramePtr frame(ff::av_frame_alloc());
  frame->time_base = {1, 4};
  // Expression lines are logged only at trace level. The previous level is restored so later tests
  // log as before.
  const int level = ff::av_log_get_level();
  ff::av_log_set_level(AV_LOG_TRACE);
  TLogCapture capture;
  for (int n = 0; n < 10; n++) {
    frame->pts = 100 + n; // t counts from the first frame
    ForcedKeyframeApply(kf, nullptr, *frame);
  }
  ff::av_log_set_level(level);
  const std::vector<std::string> lines = Lines(capture.Text());
  ASSERT_EQ(lines.size(), 12u); // ten evaluations, two forced (t = 0 and 2)
  EXPECT_EQ(lines[0], "force_key_frame: n:0.00 n_forced:0.00 prev_forced_n:nan t:0.00 prev_forced_t:nan -> res:1.00");
  EXPECT_EQ(lines[1], "Forced keyframe at time 0");
  EXPECT_EQ(lines[2], "force_key_frame: n:1.00 n_forced:1.00 prev_forced_n:0.00 t:0.25 prev_forced_t:0.00 -> res:0.00");
  // Index 9 holds the evaluation for n=8, because the first force message shifted the later lines
  // by one.
  EXPECT_EQ(lines[9], "force_key_frame: n:8.00 n_forced:1.00 prev_forced_n:0.00 t:2.00 prev_forced_t:0.00 -> res:1.00");
  EXPECT_EQ(lines[10], "Forced keyframe at time 2");
}

// The -vstats line of one packet, for both line versions.
TEST_F(FFmpegEncTest, VideoStatsLine) {
  // Worked numbers: q = 2·FF_QP2LAMBDA/FF_QP2LAMBDA = 2.0, and time = dts 5 × 1/25 = 0.200. br =
  // 1000 bytes × 8 × 25 = 200.0 kbits/s, avg_br = 5120 × 8 / 0.2 = 204.8 kbits/s, and s_size 5120
  // bytes is 5KiB.
  const AVCodec *codec = ff::avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  ASSERT_TRUE(codec);
  // Version 2 lines print this file index as out=1.
  File.index = 1;
  const struct {
    int Version;
    bool Psnr;
    const char *Line;
  } cases[] = {
      {1, false,
       "frame=     3 q= 2.0 f_size=   1000 s_size=        5KiB time= 0.200 br=   200.0kbits/s avg_br=   204.8kbits/s "
       "type= P"},
      {2, true,
       "out=  1 st=  0 frame=     3 q= 2.0 PSNR=  40.00 f_size=   1000 s_size=        5KiB time= 0.200 br=   "
       "200.0kbits/s avg_br=   204.8kbits/s type= P"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Version);
    TOutputStream &ost = AddStream(AVMEDIA_TYPE_VIDEO, nullptr);
    // Reset to 0 so st= prints 0 whatever the stream's position.
    ost.index = 0;
    ost.enc.reset(new TEncoder);
    ost.enc->packets_encoded = 3;
    ost.enc->data_size = 5120;
    ost.enc_ctx.reset(ff::avcodec_alloc_context3(codec));
    ost.enc_ctx->time_base = {1, 25};
    ost.enc_ctx->width = 100;
    ost.enc_ctx->height = 65;
    if (c.Psnr)
      ost.enc_ctx->flags |= AV_CODEC_FLAG_PSNR;
    Task->Fvstats_version = c.Version;
    const std::string path = Dir + "/vstats" + std::to_string(c.Version) + ".log";
    Task->Fvstats_filename = path;

    TAVPacketPtr pkt(ff::av_packet_alloc());
    ASSERT_GE(ff::av_new_packet(pkt.get(), 1000), 0);
    pkt->time_base = {1, 25};
    pkt->dts = 5;
    // quality 2 × 118, P picture, one error value: the sum that gives 40 dB
    uint8_t *sd = ff::av_packet_new_side_data(pkt.get(), AV_PKT_DATA_QUALITY_STATS, 4 + 1 + 1 + 2 + 8);
    ASSERT_TRUE(sd);
    AV_WL32(sd, 2 * FF_QP2LAMBDA);
    sd[4] = AV_PICTURE_TYPE_P;
    sd[5] = 1;
    AV_WL64(sd + 8, uint64_t(100 * 65 * 65025 / 10000));
    // With the write flag, the call appends one line and stores the packet's quality on the
    // stream.
    ASSERT_EQ(UpdateVideoStats(ost, *pkt, true), 0);
    EXPECT_EQ(ost.quality, 2 * FF_QP2LAMBDA);
    // without the write flag only the quality is read
    ASSERT_EQ(UpdateVideoStats(ost, *pkt, false), 0);
    // Cleanup closes the -vstats file so its line is on disk, and the next case opens its own
    // path.
    Task->Cleanup();
    EXPECT_EQ(Lines(ReadFileBytes(path)), std::vector<std::string>{c.Line});
  }

  // an unwritable file ends the stream with the reason
  TOutputStream &ost = AddStream(AVMEDIA_TYPE_VIDEO, nullptr);
  ost.enc.reset(new TEncoder);
  ost.enc_ctx.reset(ff::avcodec_alloc_context3(codec));
  ost.enc_ctx->time_base = {1, 25};
  Task->Fvstats_filename = Dir + "/no/such/folder/vstats.log";
  TAVPacketPtr pkt(ff::av_packet_alloc());
  TLogCapture capture;
  EXPECT_EQ(UpdateVideoStats(ost, *pkt, true), AVERROR(ENOENT));
  EXPECT_EQ(ost.quality, -1);
  EXPECT_EQ(capture.Text(), "fopen() failed with " + *Task->Fvstats_filename + "\n");
}

// ---- Whole tasks ----

const char *const TestSrc = "-f lavfi -i testsrc2=size=160x120:rate=25:duration=";

// A failed read is recorded as a non-fatal failure with the path and reason, and whatever was
// filled is returned.
TMediaSummary Summary(const std::string &APath) {
  TMediaSummary sum;
  std::string err;
  EXPECT_EQ(ReadMediaSummary(APath, sum, &err), 0) << APath << ": " << err;
  return sum;
}

// Frame numbers (at 25 fps) of a stream's key packets.
std::vector<int> KeyFrames(const TStreamSummary &AStream) {
  // The offset from the stream's first pts is turned into seconds and then into 25 fps frames,
  // rounding to the nearest. For example, 520 ticks of 1/1000 gives 0.52 × 25 = 13.
  std::vector<int> keys;
  for (const TPacketSummary &p : AStream.packets)
    if (p.key)
      keys.push_back(int(std::lround(double(p.pts - AStream.min_pts) * av_q2d(AStream.time_base) * 25)));
  return keys;
}

// Forced keyframes by time list, expression and source, with the encoder's own key
// frames and scene cuts out of the way.
TEST_F(FFmpegEncTest, ForcedKeyframesReachTheOutput) {
  TClipSpec spec;
  spec.video.emplace_back();
  spec.video[0].codec = "mpeg4";
  spec.video[0].width = 160;
  spec.video[0].height = 120;
  std::string err;
  // The source case expects this clip's key packets every 12 frames, at 0, 12 ... 48.
  ASSERT_EQ(MakeMediaClip(Dir + "/gop12.mkv", spec, &err), 0) << err;
  const struct {
    const char *Name;
    std::string Input;
    const char *Force;
    std::vector<int> Keys;
  } cases[] = {
      {"list", std::string(TestSrc) + "2", "0.5,1.2", {0, 13, 30}},
      {"expr", std::string(TestSrc) + "5", "expr:gte(t,n_forced*2)", {0, 50, 100}},
      {"source", "-i " + QuoteCommandArg(Dir + "/gop12.mkv"), "source", {0, 12, 24, 36, 48}},
  };
  // In the list case, 0.5 s is frame 12.5, so frame 13 is key, and 1.2 s is frame 30. Frame 0 is
  // key in every case.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string out = Dir + "/" + c.Name + ".mkv";
    // A GOP of 1000 and a huge scene threshold stop the encoder from adding key frames of its own
    // within these short inputs.
    TTaskResult r = RunTask("-y " + c.Input + " -c:v mpeg4 -g 1000 -sc_threshold 1000000000 -force_key_frames " +
                            c.Force + " " + QuoteCommandArg(out));
    ASSERT_EQ(r.Parse, 0) << r.LastErrMsg;
    ASSERT_FALSE(r.Fatal) << r.Log;
    const TMediaSummary sum = Summary(out);
    ASSERT_EQ(sum.streams.size(), 1u) << sum.Describe();
    EXPECT_EQ(KeyFrames(sum.streams[0]), c.Keys) << sum.Describe();
  }
}

// -t 1: the last frame encoded is the last one before 1 s; -b:v 500 warns about the
// unit and encodes anyway.
TEST_F(FFmpegEncTest, RecordingTimeAndBitRateWarning) {
  // At 25 fps, one second is 25 frames, pts 0 to 0.96 s. The 3 s source is cut there, and 500 is
  // read as bits/s.
  const std::string out = Dir + "/cut.mkv";
  TTaskResult r = RunTask("-y " + std::string(TestSrc) + "3 -t 1 -c:v mpeg4 -b:v 500 " + QuoteCommandArg(out));
  ASSERT_EQ(r.Parse, 0) << r.LastErrMsg;
  ASSERT_FALSE(r.Fatal) << r.Log;
  EXPECT_NE(r.Log.find("The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s"),
            std::string::npos)
      << r.Log;
  const TMediaSummary sum = Summary(out);
  ASSERT_EQ(sum.streams.size(), 1u);
  const TStreamSummary &v = sum.streams[0];
  EXPECT_EQ(v.packets.size(), 25u) << sum.Describe();
  EXPECT_LT(double(v.last_pts - v.min_pts) * av_q2d(v.time_base), 1.0);
}

// The statistics a task writes: a pre-encoding file per stream, one post-encoding file
// shared by audio and video, and the -vstats file in both line versions.
TEST_F(FFmpegEncTest, StatisticsFilesOfATask) {
  // Each version writes into its own folder, so the files of one run cannot satisfy the other.
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    const std::string d = Dir + "/v" + std::to_string(version);
    std::filesystem::create_directories(d);
    TTaskResult r =
        RunTask("-y " + std::string(TestSrc) + "1 -f lavfi -i sine=duration=1 -map 0:v -map 1:a " +
                "-c:v mpeg4 -c:a aac -stats_enc_pre:v " + QuoteCommandArg(d + "/pre_v.log") + " -stats_enc_pre:a " +
                QuoteCommandArg(d + "/pre_a.log") + " -stats_enc_pre_fmt:a \"{n} {sn} {samp}\"" + " -stats_enc_post " +
                QuoteCommandArg(d + "/post.log") + " -stats_enc_post_fmt \"{sidx} {n} {size} {key}\" -vstats_file " +
                QuoteCommandArg(d + "/vstats.log") + " -vstats_version " + std::to_string(version) + " " +
                QuoteCommandArg(d + "/out.mkv"));
    ASSERT_EQ(r.Parse, 0) << r.LastErrMsg;
    ASSERT_FALSE(r.Fatal) << r.Log;
    const TMediaSummary sum = Summary(d + "/out.mkv");
    const TStreamSummary &v = *sum.OfType(AVMEDIA_TYPE_VIDEO).at(0);
    const TStreamSummary &a = *sum.OfType(AVMEDIA_TYPE_AUDIO).at(0);

    // pre-encoding, default format "{fidx} {sidx} {n} {t}": one line per frame
    const std::vector<std::string> preV = Lines(ReadFileBytes(d + "/pre_v.log"));
    ASSERT_EQ(preV.size(), 25u);
    EXPECT_EQ(preV[0], "0 0 0 0");
    // The default format prints t in seconds: frame 24 × 1/25 = 0.96.
    EXPECT_EQ(preV[24], "0 0 24 0.96");
    // audio frames are cut to the encoder's 1024 samples
    const std::vector<std::string> preA = Lines(ReadFileBytes(d + "/pre_a.log"));
    ASSERT_GE(preA.size(), 2u);
    EXPECT_EQ(preA[0], "0 0 1024");
    // Frame 1 starts at sample 1024, just after the first 1024-sample frame.
    EXPECT_EQ(preA[1], "1 1024 1024");

    // post-encoding: one whole line per packet of either stream
    size_t packets[2] = {0, 0}, keys[2] = {0, 0};
    for (const std::string &line : Lines(ReadFileBytes(d + "/post.log"))) {
      // sidx starts out of range, so a line that fails to set it is caught by the bound check.
      unsigned sidx = 9, n = 0;
      int size = 0;
      char key = 0;
      ASSERT_EQ(sscanf(line.c_str(), "%u %u %d %c", &sidx, &n, &size, &key), 4) << line;
      ASSERT_LT(sidx, 2u) << line;
      EXPECT_EQ(n, packets[sidx]++) << line;
      keys[sidx] += key == 'K';
    }
    EXPECT_EQ(packets[v.index], v.packets.size());
    EXPECT_EQ(packets[a.index], a.packets.size());
    // Only video key lines are compared with the muxed key packets.
    EXPECT_EQ(int64_t(keys[v.index]), v.key_packets);

    // -vstats: one line per video packet, numbered from 0
    const std::vector<std::string> vstats = Lines(ReadFileBytes(d + "/vstats.log"));
    ASSERT_EQ(vstats.size(), v.packets.size());
    // Version 2 adds the file and stream index before the frame number; both are 0 here.
    const std::string head = version == 1 ? "frame=     0 q= " : "out=  0 st=  0 frame=     0 q= ";
    EXPECT_EQ(vstats[0].substr(0, head.size()), head) << vstats[0];
    EXPECT_NE(vstats[0].find(" type= I"), std::string::npos) << vstats[0];
    EXPECT_NE(vstats[1].find("frame=     1 "), std::string::npos) << vstats[1];
  }
}

// The first pass of two writes the codec's statistics into the pass log.
TEST_F(FFmpegEncTest, FirstPassWritesTheLog) {
  // The log name is the prefix plus the stream index 0. The test expects one line per frame of the
  // 1 s, 25 fps input, and the null muxer discards the encoded output.
  const std::string prefix = Dir + "/twopass";
  TTaskResult r = RunTask("-y " + std::string(TestSrc) + "1 -c:v mpeg4 -pass 1 -passlogfile " +
                          QuoteCommandArg(prefix) + " -f null -");
  ASSERT_EQ(r.Parse, 0) << r.LastErrMsg;
  ASSERT_FALSE(r.Fatal) << r.Log;
  EXPECT_EQ(Lines(ReadFileBytes(prefix + "-0.log")).size(), 25u);
}

// Text subtitles re-encoded: one packet per cue, its time and duration kept; a cue that
// starts before the output's start time is skipped, one at the recording time ends the
// stream.
TEST_F(FFmpegEncTest, SubtitlesAreEncodedPerCue) {
  // The 3 s clip's subrip cues start at 0, 1 and 2 s, and each keeps a 900 ms duration after
  // re-encoding.
  TClipSpec spec;
  spec.duration = 3;
  spec.subtitles.emplace_back();
  spec.subtitles[0].codec = "subrip";
  std::string err;
  ASSERT_EQ(MakeMediaClip(Dir + "/subs.mkv", spec, &err), 0) << err;
  const struct {
    const char *Options;
    std::vector<int64_t> Pts; // ms
  } cases[] = {
      {"", {0, 1000, 2000}},
      {"-t 2", {0, 1000}},
      {"-ss 0.5", {500, 1500}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Options);
    // The same output is reused per case; -y overwrites it.
    const std::string out = Dir + "/ass.mkv";
    TTaskResult r =
        RunTask("-y -i " + QuoteCommandArg(Dir + "/subs.mkv") + " " + c.Options + " -c:s ass " + QuoteCommandArg(out));
    ASSERT_EQ(r.Parse, 0) << r.LastErrMsg;
    ASSERT_FALSE(r.Fatal) << r.Log;
    const TMediaSummary sum = Summary(out);
    ASSERT_EQ(sum.streams.size(), 1u);
    const TStreamSummary &st = sum.streams[0];
    EXPECT_EQ(st.codec, "ass");
    std::vector<int64_t> pts;
    for (const TPacketSummary &p : st.packets) {
      // Times are rescaled to ms from the muxed stream's time base, whatever that base is.
      pts.push_back(ff::av_rescale_q(p.pts, st.time_base, {1, 1000}));
      EXPECT_EQ(ff::av_rescale_q(p.duration, st.time_base, {1, 1000}), 900);
    }
    EXPECT_EQ(pts, c.Pts) << sum.Describe();
  }
}

} // namespace
