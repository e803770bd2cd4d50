// Output setup of encoded streams: the option errors with their messages (and no file
// left behind), and what a successful setup leaves in the stream and its encoder
// context: frame-rate mode per muxer, pixel format choice, encoder settings, forced
// keyframe times and the two-pass log.
#include "CmdTestSupport.h"
#include "FFmpeg.h"
#include "FFUtils.h"
#include "FFmpegMux.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

// One video stream of 1 s from the lavfi device: an input of a single stream.
const char *const SingleVideo = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1";

class FFmpegMuxInitTest : public ::testing::Test {
protected:
  void SetUp() override {
    EnsureLibAV();
    Dir = TestTempDir();
    Task = std::make_unique<TCustomFFmpeg>();
  }
  // A clip with mpeg4 video (tagged with an "encoder"), AAC audio, SubRip subtitles and
  // two chapters, made on first use in the test's folder.
  std::string Clip() {
    const std::string path = Dir + "in.mkv";
    if (!fs::exists(path)) {
      TClipSpec spec = AVClipSpec(1.0);
      spec.video[0].codec = "mpeg4";
      spec.video[0].tags.metadata["encoder"] = "Old";
      spec.audio[0].codec = "aac";
      spec.subtitles.emplace_back();
      spec.subtitles[0].codec = "subrip";
      spec.chapters = {{0, 400, "One"}, {400, 1000, "Two"}};
      std::string err;
      EXPECT_EQ(MakeMediaClip(path, spec, &err), 0) << err;
    }
    return QuoteCommandArg(path);
  }

  // Parses ACmd into Task; the parse result, with the log in Log.
  int Parse(const std::string &ACmd) {
    TLogCapture capture;
    const int ret = Task->ParseOptions(ACmd);
    Log = capture.Text();
    return ret;
  }
  // Stream AIndex of output 0.
  TMuxStream &Stream(size_t AIndex) { return static_cast<TMuxStream &>(*Task->Foutput_files.at(0)->streams.at(AIndex)); }

  std::string Dir;
  std::unique_ptr<TCustomFFmpeg> Task; // made once the libraries are loaded
  std::string Log;
};

TEST_F(FFmpegMuxInitTest, OptionErrorsOfEncodedStreams) {
  {
    std::ofstream(Dir + "graph.txt") << "hflip";
  }
  const struct {
    std::string Args;
    int Error;
    std::string Message;
  } cases[] = {
      {"-c:v nosuchenc", AVERROR_ENCODER_NOT_FOUND, "Unknown encoder 'nosuchenc'"},
      {"-c:v mpeg4 -pix_fmt nosuchfmt", AVERROR(EINVAL), "Unknown pixel format requested: nosuchfmt."},
      {"-c:v mpeg4 -r 10 -fps_mode vfr", AVERROR(EINVAL),
       "One of -r/-fpsmax was specified together a non-CFR -vsync/-fps_mode. This is contradictory."},
      {"-c:v mpeg4 -fps_mode sometimes", AVERROR(EINVAL), ""},
      {"-c:v copy -vf hflip", AVERROR(EINVAL),
       "Filtergraph 'hflip' was specified, but codec copy was selected. Filtering and streamcopy cannot be used "
       "together."},
      {"-c:v mpeg4 -vf hflip -filter_script:v " + QuoteCommandArg(Dir + "graph.txt"), AVERROR(EINVAL),
       "Both -filter and -filter_script set"},
      {"-c:v mpeg4 -pass 2 -passlogfile " + QuoteCommandArg(Dir + "nolog"), AVERROR(EIO),
       "Error reading log file '" + Dir + "nolog-0.log' for pass-2 encoding"},
      {"-c:v mpeg4 -s 12x", AVERROR(EINVAL), "Invalid frame size: 12x."},
      {"-c:v mpeg4 -intra_matrix 8,9,10", AVERROR(EINVAL), "Syntax error in matrix \"8,9,10\" at coeff 2"},
      {"-c:v mpeg4 -rc_override 1,2", AVERROR(EINVAL), "error parsing rc_override"},
      {"-c:v mpeg4 -enc_time_base 1/0", AVERROR(EINVAL), "Invalid time base: 1/0"},
      {"-c:v mpeg4 -b:v many", AVERROR(EINVAL), "Error applying encoder options: Invalid argument"},
      {"-c:v mpeg4 -pre nosuchpreset", AVERROR(ENOENT), "Preset nosuchpreset specified, but could not be opened."},
      {"-map 0:a -c:a aac -ch_layout nosuchlayout", AVERROR(EINVAL), "Unknown channel layout: nosuchlayout"},
      {"-map 0:a -c:a aac -sample_fmt nosuchfmt", AVERROR(EINVAL), "Invalid sample format 'nosuchfmt'"},
      {"-map 0:s -c:s dvdsub", AVERROR(EINVAL),
       "Subtitle encoding currently only possible from text to text or bitmap to bitmap"},
      {"-map \"[nolabel]\"", AVERROR(EINVAL),
       "Output with label 'nolabel' does not exist in any defined filter graph, or was already used elsewhere."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Args);
    TCustomFFmpeg task;
    TLogCapture capture;
    EXPECT_EQ(task.ParseOptions("-y -i " + Clip() + " " + c.Args + " " + QuoteCommandArg(Dir + "out.mkv")), c.Error);
    EXPECT_NE(capture.Text().find(c.Message), std::string::npos) << capture.Text();
    EXPECT_FALSE(fs::exists(Dir + "out.mkv"));
  }
}

// The automatic frame-rate mode follows the muxer, or is constant when an output rate
// is given; a constant rate that need not fill the time before the first frame is
// chosen for inputs of one unshifted stream and for copied timestamps.
TEST_F(FFmpegMuxInitTest, AutomaticFrameRateModePerMuxer) {
  const struct {
    std::string Input, Options, Output;
    int Mode;
  } cases[] = {
      {Clip(), "", "out.mpg", VSYNC_CFR},
      {Clip(), "", "out.mp4", VSYNC_VFR},
      {Clip(), "-c:v mpeg4", "out.avi", VSYNC_VFR},
      {Clip(), "-f null", "out", VSYNC_PASSTHROUGH},
      {SingleVideo, "", "out.mpg", VSYNC_VSCFR},
      {SingleVideo, "-itsoffset 1", "out.mpg", VSYNC_CFR},
      {Clip(), "-copyts", "out.mpg", VSYNC_VSCFR},
      {Clip(), "-fps_mode passthrough", "out.mpg", VSYNC_PASSTHROUGH},
      {Clip(), "-r 10", "out.mkv", VSYNC_CFR},
      {Clip(), "-fpsmax 10 -copyts", "out.mkv", VSYNC_VSCFR},
      {Clip(), "-fps_mode drop", "out.mkv", VSYNC_DROP},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Input + " " + c.Options + " " + c.Output);
    TCustomFFmpeg task;
    TLogCapture capture;
    const bool lavfi = c.Input.rfind("-f ", 0) == 0;
    // -itsoffset belongs to the input
    const std::string input = lavfi ? c.Options.rfind("-itsoffset", 0) == 0 ? c.Options + " " + c.Input : c.Input
                                    : "-i " + c.Input;
    const std::string options = lavfi && c.Options.rfind("-itsoffset", 0) == 0 ? "" : c.Options;
    const int ret = task.ParseOptions("-y " + input + " -map 0:v " + options + " " + QuoteCommandArg(Dir + c.Output));
    ASSERT_EQ(ret, 0) << capture.Text();
    const auto &ms = static_cast<TMuxStream &>(*task.Foutput_files.at(0)->streams.at(0));
    EXPECT_EQ(ms.vsync_method, c.Mode);
    EXPECT_EQ(ms.ts_drop, c.Mode == VSYNC_DROP);
  }
}

// A format the encoder lacks becomes its closest supported one; a byte-order alias is
// mapped to the order the encoder takes; "+" keeps the format as it comes.
TEST_F(FFmpegMuxInitTest, PixelFormatChoice) {
  ASSERT_EQ(Parse("-y " + std::string(SingleVideo) + " -c:v mpeg4 -pix_fmt yuv444p " + QuoteCommandArg(Dir + "a.mkv") +
                  " -c:v png -pix_fmt rgb48 " + QuoteCommandArg(Dir + "b.mkv") + " -c:v mpeg4 -pix_fmt + " +
                  QuoteCommandArg(Dir + "c.mkv")),
            0)
      << Log;
  EXPECT_NE(Log.find("Incompatible pixel format 'yuv444p' for codec 'mpeg4', auto-selecting format 'yuv420p'"),
            std::string::npos)
      << Log;
  auto stream = [&](size_t AFile) -> TMuxStream & {
    return static_cast<TMuxStream &>(*Task->Foutput_files.at(AFile)->streams.at(0));
  };
  EXPECT_EQ(stream(0).enc_ctx->pix_fmt, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(stream(1).enc_ctx->pix_fmt, AV_PIX_FMT_RGB48BE);
  EXPECT_NE(Log.find("Mapping pixel format rgb48"), std::string::npos) << Log;
  EXPECT_TRUE(stream(2).keep_pix_fmt);
  EXPECT_EQ(stream(2).enc_ctx->pix_fmt, AV_PIX_FMT_NONE);
}

// Settings that reach the encoder context: quality scale, size, rate-control overrides,
// tag, the global header of MP4, the thread count, the encoder time base; the input's
// "encoder" tag is not carried over (the encoder names itself when it opens).
TEST_F(FFmpegMuxInitTest, EncoderContextSettings) {
  ASSERT_EQ(Parse("-y -i " + Clip() +
                  " -map 0:v -map 0:a -c:v mpeg4 -q:v 3 -s 160x120 -rc_override 0,10,2/20,30,-50 -tag:v XVID"
                  " -enc_time_base:v demux -threads:a 2 " +
                  QuoteCommandArg(Dir + "out.mp4")),
            0)
      << Log;
  const AVCodecContext *v = Stream(0).enc_ctx.get();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->flags & AV_CODEC_FLAG_QSCALE);
  EXPECT_EQ(v->global_quality, 3 * FF_QP2LAMBDA);
  EXPECT_EQ(v->width, 160);
  EXPECT_EQ(v->height, 120);
  ASSERT_EQ(v->rc_override_count, 2);
  EXPECT_EQ(v->rc_override[0].qscale, 2);
  EXPECT_EQ(v->rc_override[1].qscale, 0);
  EXPECT_FLOAT_EQ(v->rc_override[1].quality_factor, 0.5f);
  EXPECT_EQ(v->codec_tag, MKTAG('X', 'V', 'I', 'D'));
  EXPECT_TRUE(v->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
  EXPECT_TRUE(Stream(0).threads.empty()); // the task's share, applied when the encoder opens
  EXPECT_EQ(Stream(0).enc_time_base.num, -1);
  EXPECT_EQ(Stream(1).enc_ctx->thread_count, 2);
  EXPECT_EQ(Stream(1).threads, "2");
  EXPECT_EQ(Stream(1).enc_ctx->codec_id, AV_CODEC_ID_AAC);
  ASSERT_TRUE(ff::av_dict_get(Task->Finput_files.at(0)->streams.at(0)->st->metadata, "encoder", nullptr, 0));
  EXPECT_FALSE(ff::av_dict_get(Stream(0).st->metadata, "encoder", nullptr, 0));
}

// Forced keyframe times: a sorted list, chapter starts shifted by an offset; an
// expression that does not parse fails the output.
TEST_F(FFmpegMuxInitTest, ForcedKeyframes) {
  ASSERT_EQ(Parse("-y -i " + Clip() + " -map 0:v -c:v mpeg4 -force_key_frames 0.8,chapters-0.1,0.2 " +
                  QuoteCommandArg(Dir + "out.mkv")),
            0)
      << Log;
  // the chapters as the output has them (shifted with the input's timeline)
  const AVFormatContext *out = Task->Foutput_files.at(0)->ctx;
  ASSERT_EQ(out->nb_chapters, 2u);
  auto start = [&](int AChapter) {
    return ff::av_rescale_q(out->chapters[AChapter]->start, out->chapters[AChapter]->time_base, AV_TIME_BASE_Q);
  };
  std::vector<int64_t> expected = {start(0) - 100000, 200000, start(1) - 100000, 800000};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Stream(0).kf.pts, expected);

  TCustomFFmpeg task;
  TLogCapture capture;
  EXPECT_LT(task.ParseOptions("-y -i " + Clip() + " -map 0:v -c:v mpeg4 -force_key_frames expr:gte(t,n_forced* " +
                              QuoteCommandArg(Dir + "bad.mkv")),
            0);
  EXPECT_NE(capture.Text().find("Invalid force_key_frames expression \"gte(t,n_forced*\""), std::string::npos)
      << capture.Text();
  EXPECT_NE(capture.Text().find("Error processing forced keyframes"), std::string::npos);
  EXPECT_FALSE(fs::exists(Dir + "bad.mkv"));
}

// Pass 1 opens the stream's log (named after its index over all outputs) and the
// release closes it; pass 2 reads it into the encoder.
TEST_F(FFmpegMuxInitTest, TwoPassLog) {
  const std::string prefix = Dir + "pass";
  {
    TCustomFFmpeg task;
    TLogCapture capture;
    const int ret = task.ParseOptions("-y -i " + Clip() + " -map 0:a -c:a aac " + QuoteCommandArg(Dir + "a.mkv") +
                                      " -map 0:v -c:v mpeg4 -pass 1 -passlogfile " + QuoteCommandArg(prefix) + " " +
                                      QuoteCommandArg(Dir + "v.mkv"));
    ASSERT_EQ(ret, 0) << capture.Text();
    const auto &ms = static_cast<TMuxStream &>(*task.Foutput_files.at(1)->streams.at(0));
    ASSERT_TRUE(ms.logfile2pass);
    fputs("pass one statistics\n", ms.logfile2pass);
  }
  std::ifstream in(prefix + "-1.log");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "pass one statistics"); // written out by the close

  ASSERT_EQ(Parse("-y -i " + Clip() + " -map 0:a -c:a aac " + QuoteCommandArg(Dir + "a.mkv") +
                  " -map 0:v -c:v mpeg4 -pass 2 -passlogfile " + QuoteCommandArg(prefix) + " " +
                  QuoteCommandArg(Dir + "v.mkv")),
            0)
      << Log;
  const auto &ms = static_cast<TMuxStream &>(*Task->Foutput_files.at(1)->streams.at(0));
  ASSERT_TRUE(ms.enc_ctx->stats_in);
  EXPECT_STREQ(ms.enc_ctx->stats_in, "pass one statistics\n");
  EXPECT_FALSE(ms.logfile2pass);
}

} // namespace
