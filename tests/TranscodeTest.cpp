// Transcoding through whole tasks, checked by reading every output back through the
// libraries (streams, codecs, sizes, formats, decoded frame and sample counts,
// durations): the kinds of conversion a command-line user expects to work, scaling,
// cropping, padding, rate conversion with its duplicate and drop counts, exact cuts,
// complex graphs, loopback decoding, subtitles, a size change in the middle of a
// stream, variable frame rate input; single steps; four tasks at once against the same
// four one after another; and bad input, which ends a task with the engine's first error
// line and no half-written file, or is decoded past and counted.
#include "FFEncode.h"
#include "FFEncodeTasks.h"
#include "FFUtils.h"
#include "FFmpeg.h"
#include "LogCollector.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every task runs its codecs and filter graphs on the tests' thread share.
constexpr int GThreadShare = TestCodecThreads;

// ---- Sources, made once for the whole suite ----

// Folder of the sources: video frames carry their number drawn in (ClipFrameNumber).
std::string GSources;

// 25 fps video with a key frame every 12 frames and no B-frames, 44.1 kHz stereo PCM.
TClipSpec AVSource(double ASeconds, int AWidth = 320, int AHeight = 240) {
  TClipSpec spec;
  spec.duration = ASeconds;
  spec.video.emplace_back();
  spec.video[0].codec = "mpeg4";
  spec.video[0].width = AWidth;
  spec.video[0].height = AHeight;
  spec.video[0].max_b_frames = 0;
  spec.audio.emplace_back();
  spec.audio[0].codec = "pcm_s16le";
  return spec;
}

void MakeSources() {
  GSources = TestTempDir();
  std::string err;
  auto make = [&](const std::string &AName, const TClipSpec &ASpec) {
    ASSERT_EQ(MakeMediaClip(GSources + AName, ASpec, &err), 0) << AName << ": " << err;
  };
  // av.mkv: 2 s, 50 pictures (numbers 0..49), 88200 samples.
  make("av.mkv", AVSource(2.0));
  // subs.mkv: the same with SubRip cues "Cue 1" (0-0.9 s) and "Cue 2" (1-1.9 s).
  TClipSpec subs = AVSource(2.0);
  subs.subtitles.emplace_back();
  subs.subtitles[0].codec = "subrip";
  make("subs.mkv", subs);
  // small.mkv: 80x60 video for overlays.
  TClipSpec small = AVSource(2.0, 80, 60);
  small.audio.clear();
  make("small.mkv", small);
  // gaps.mkv: video only, every fifth picture left out (numbers 2, 7, 12, ...): 40
  // pictures over 2 s, variable frame rate.
  TClipSpec gaps = AVSource(2.0);
  gaps.audio.clear();
  gaps.video[0].skip_every = 5;
  make("gaps.mkv", gaps);
  // sizes.m2v: an MPEG-2 elementary stream whose picture size changes from 320x240 to
  // 160x120 after 25 pictures.
  TClipSpec big = AVSource(1.0), little = AVSource(1.0, 160, 120);
  big.audio.clear();
  little.audio.clear();
  big.video[0].codec = little.video[0].codec = "mpeg2video";
  make("big.m2v", big);
  make("little.m2v", little);
  WriteFileBytes(GSources + "sizes.m2v", ReadFileBytes(GSources + "big.m2v") + ReadFileBytes(GSources + "little.m2v"));
  // An MP4 (index at its end) for truncation.
  TClipSpec mp4 = AVClipSpec(2.0);
  mp4.video[0].codec = "mpeg4";
  make("av.mp4", mp4);
}

std::string Src(const std::string &AName) { return GSources + AName; }

// ---- Running a task ----

struct TTaskRun {
  int Parse = 0;
  bool Fatal = false;
  std::string FatalMessage;
  std::string Log;        // every entry down to verbose level
  std::string FirstError; // first line of the first error entry (fatal and panic included)
};

// The first line of AEntry without its line end.
std::string FirstLine(const std::string &AEntry) { return AEntry.substr(0, AEntry.find('\n')); }

// Parses ACmd with a task object and, when that succeeds, runs it in this thread.
TTaskRun RunTask(const std::string &ACmd) {
  TLogCollector log(llVerbose);
  TTaskRun r;
  {
    TCustomFFmpeg task;
    task.FThreadShare = GThreadShare;
    r.Parse = task.ParseOptions(ACmd);
    if (r.Parse == 0) {
      task.StartConvert(false);
      r.Fatal = task.FatalException();
      r.FatalMessage = task.FatalMessage();
    }
  }
  r.Log = log.Text();
  r.FirstError = FirstLine(log.FirstAtLevel(llError));
  return r;
}

bool EndsWith(const std::string &AText, const std::string &AEnd) {
  return AText.size() >= AEnd.size() && AText.compare(AText.size() - AEnd.size(), AEnd.size(), AEnd) == 0;
}

// The final progress line the task logged ("frame=... L size=..."), "" when none.
std::string LastProgressLine(const std::string &ALog) {
  const size_t at = ALog.rfind("frame=");
  return at == std::string::npos ? "" : FirstLine(ALog.substr(at));
}

// ---- What an output must hold ----

// One stream of an output. Zero, "" and -1 leave a field unchecked.
struct TStreamExpect {
  AVMediaType Type = AVMEDIA_TYPE_UNKNOWN;
  std::string Codec;
  int Width = 0, Height = 0;
  std::string Format;       // pixel or sample format as the decoder delivers it
  int Rate = 0, Channels = 0;
  int64_t Frames = -1;      // decoded pictures (video) or samples (audio), exact
  double Seconds = 0;       // duration of the stream's packets, to 0.1 s
  int FirstNumber = -1;     // number drawn into the first and last picture
  int LastNumber = -1;
  std::vector<std::string> Texts; // subtitles: texts that appear, in order
};

TStreamExpect V(const std::string &ACodec, int AWidth, int AHeight, int64_t AFrames, const std::string &AFormat = "") {
  TStreamExpect e;
  e.Type = AVMEDIA_TYPE_VIDEO;
  e.Codec = ACodec;
  e.Width = AWidth;
  e.Height = AHeight;
  e.Frames = AFrames;
  e.Format = AFormat;
  e.Seconds = AFrames > 0 ? double(AFrames) / 25 : 0;
  return e;
}

TStreamExpect A(const std::string &ACodec, int ARate, int AChannels, double ASeconds = 2.0, int64_t ASamples = -1,
                const std::string &AFormat = "") {
  TStreamExpect e;
  e.Type = AVMEDIA_TYPE_AUDIO;
  e.Codec = ACodec;
  e.Rate = ARate;
  e.Channels = AChannels;
  e.Seconds = ASeconds;
  e.Frames = ASamples;
  e.Format = AFormat;
  return e;
}

TStreamExpect S(const std::string &ACodec, std::vector<std::string> ATexts) {
  TStreamExpect e;
  e.Type = AVMEDIA_TYPE_SUBTITLE;
  e.Codec = ACodec;
  e.Texts = std::move(ATexts);
  return e;
}

// A video expectation with the numbers of its first and last picture.
TStreamExpect Numbered(TStreamExpect AExpect, int AFirst, int ALast) {
  AExpect.FirstNumber = AFirst;
  AExpect.LastNumber = ALast;
  return AExpect;
}

TStreamExpect WithSeconds(TStreamExpect AExpect, double ASeconds) {
  AExpect.Seconds = ASeconds;
  return AExpect;
}

TMediaSummary Summary(const std::string &APath) {
  TMediaSummary sum;
  std::string err;
  EXPECT_EQ(ReadMediaSummary(APath, sum, &err, true), 0) << APath << ": " << err;
  return sum;
}

// Checks the file APath against AStreams: the n-th expected stream of a kind against
// the n-th stream of that kind in the file (readers list streams in the order their
// packets come, and some add an empty data stream of their own, which is left out).
void ExpectStreams(const std::string &APath, const std::vector<TStreamExpect> &AStreams) {
  SCOPED_TRACE(APath);
  ASSERT_TRUE(fs::exists(APath));
  const TMediaSummary sum = Summary(APath);
  SCOPED_TRACE(sum.Describe());
  std::vector<const TStreamSummary *> streams;
  for (const AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE, AVMEDIA_TYPE_DATA})
    for (const TStreamSummary *st : sum.OfType(type))
      if (type != AVMEDIA_TYPE_DATA || !st->packets.empty())
        streams.push_back(st);
  ASSERT_EQ(streams.size(), AStreams.size());
  for (size_t i = 0; i < AStreams.size(); i++) {
    const TStreamExpect &e = AStreams[i];
    const TStreamSummary &s = *streams[i];
    SCOPED_TRACE(testing::Message() << "stream #" << s.index);
    EXPECT_EQ(s.type, e.Type);
    EXPECT_EQ(s.codec, e.Codec);
    EXPECT_EQ(s.decode_errors, 0);
    if (e.Width) {
      EXPECT_EQ(s.width, e.Width);
      EXPECT_EQ(s.height, e.Height);
      for (const TFrameSummary &f : s.frames)
        if (f.width != e.Width || f.height != e.Height) {
          ADD_FAILURE() << "a picture of " << f.width << "x" << f.height;
          break;
        }
    }
    if (!e.Format.empty()) {
      EXPECT_EQ(e.Type == AVMEDIA_TYPE_VIDEO ? s.pix_fmt : s.sample_fmt, e.Format);
    }
    if (e.Rate) {
      EXPECT_EQ(s.sample_rate, e.Rate);
      EXPECT_EQ(s.channels, e.Channels);
    }
    if (e.Frames >= 0) {
      EXPECT_EQ(e.Type == AVMEDIA_TYPE_VIDEO ? s.decoded_frames : s.decoded_samples, e.Frames);
    }
    if (e.Seconds > 0) {
      EXPECT_NEAR(s.Duration(), e.Seconds, 0.1);
    }
    if (e.FirstNumber >= 0) {
      ASSERT_FALSE(s.frames.empty());
      EXPECT_EQ(s.frames.front().number, e.FirstNumber);
      EXPECT_EQ(s.frames.back().number, e.LastNumber);
    }
    size_t found = 0;
    for (const std::string &text : s.texts)
      if (found < e.Texts.size() && text.find(e.Texts[found]) != std::string::npos)
        found++;
    EXPECT_EQ(found, e.Texts.size()) << "subtitle texts";
  }
}

struct TOutputExpect {
  std::string File; // in the test's folder
  std::vector<TStreamExpect> Streams;
};

// A conversion: the command line ($OUT/ stands for the test's folder), the outputs it
// must write, and texts its final progress line must hold.
struct TConversion {
  std::string Name;
  std::string Cmd;
  std::vector<TOutputExpect> Outputs;
  std::string Progress = "";
  std::string LogHas = "";
};

class TranscodeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    EnsureLibAV();
    MakeSources();
  }
  static void TearDownTestSuite() { fs::remove_all(GSources); }
  void SetUp() override {
    EnsureLibAV();
    Dir = TestTempDir();
  }

  std::string Expand(std::string ACmd) const {
    for (size_t at; (at = ACmd.find("$OUT/")) != std::string::npos;)
      ACmd.replace(at, 5, Dir);
    return ACmd;
  }

  void RunConversions(const std::vector<TConversion> &ACases) {
    for (const TConversion &c : ACases) {
      SCOPED_TRACE(c.Name + ": " + c.Cmd);
      const TTaskRun r = RunTask(Expand(c.Cmd));
      ASSERT_EQ(r.Parse, 0) << r.Log;
      EXPECT_FALSE(r.Fatal) << r.FatalMessage << "\n" << r.Log;
      EXPECT_EQ(r.FirstError, "") << r.Log;
      for (const TOutputExpect &o : c.Outputs)
        ExpectStreams(Dir + o.File, o.Streams);
      if (!c.Progress.empty()) {
        EXPECT_NE(LastProgressLine(r.Log).find(c.Progress), std::string::npos) << LastProgressLine(r.Log);
      }
      if (!c.LogHas.empty()) {
        EXPECT_NE(r.Log.find(c.LogHas), std::string::npos) << r.Log;
      }
    }
  }

  std::string Dir;
};

const std::string AV = QuoteCommandArg("$SRC/av.mkv", true);

// "$SRC/" in a command stands for the sources' folder.
std::string WithSources(std::string ACmd) {
  for (size_t at; (at = ACmd.find("$SRC/")) != std::string::npos;)
    ACmd.replace(at, 5, GSources);
  return ACmd;
}

// ---- The kinds of conversion ----

TEST_F(TranscodeTest, ContainersAndCodecs) {
  const std::string in = "-i " + AV + " ";
  const int64_t all = 50; // pictures of the source
  std::vector<TConversion> cases = {
      {"H.264 + AAC in MP4", in + "-c:v libx264 -preset ultrafast -c:a aac $OUT/out.mp4",
       {{"out.mp4", {V("h264", 320, 240, all, "yuv420p"), A("aac", 44100, 2)}}}},
      {"MPEG-4 Part 2 + MP3 in AVI", in + "-c:v mpeg4 -c:a libmp3lame $OUT/out.avi",
       {{"out.avi", {V("mpeg4", 320, 240, all, "yuv420p"), A("mp3", 44100, 2)}}}},
      {"VP8 + Vorbis in WebM", in + "-c:v libvpx -deadline realtime -cpu-used 8 -c:a libvorbis $OUT/out.webm",
       {{"out.webm", {V("vp8", 320, 240, all, "yuv420p"), A("vorbis", 44100, 2)}}}},
      {"Theora + Vorbis in Ogg", in + "-c:v libtheora -c:a libvorbis $OUT/out.ogg",
       {{"out.ogg", {V("theora", 320, 240, all, "yuv420p"), A("vorbis", 44100, 2)}}}},
      {"PAL VCD", in + "-target pal-vcd $OUT/vcd.mpg",
       {{"vcd.mpg", {V("mpeg1video", 352, 288, all, "yuv420p"), A("mp2", 44100, 2)}}}},
      // 25 fps become 30000/1001: every fifth picture is shown twice.
      {"NTSC DVD", in + "-target ntsc-dvd $OUT/ntsc.vob",
       {{"ntsc.vob", {WithSeconds(V("mpeg2video", 720, 480, 60, "yuv420p"), 60 * 1.001 / 30), A("ac3", 48000, 2)}}},
       "dup=10 drop=0"},
      {"PAL DVD", in + "-target pal-dvd $OUT/pal.vob",
       {{"pal.vob", {V("mpeg2video", 720, 576, all, "yuv420p"), A("ac3", 48000, 2)}}}},
      {"WMV2 + WMA2 in ASF", in + "-c:v wmv2 -c:a wmav2 $OUT/out.asf",
       {{"out.asf", {V("wmv2", 320, 240, all, "yuv420p"), A("wmav2", 44100, 2)}}}},
      {"FLV", in + "$OUT/out.flv", {{"out.flv", {V("flv1", 320, 240, all, "yuv420p"), A("mp3", 44100, 2)}}}},
      {"H.263 + AMR-NB in 3GP", in + "-s qcif -c:v h263 -ar 8000 -ac 1 -c:a libopencore_amrnb -b:a 12.2k $OUT/out.3gp",
       {{"out.3gp", {V("h263", 176, 144, all, "yuv420p"), A("amr_nb", 8000, 1)}}}},
      {"MJPEG", in + "-an -c:v mjpeg $OUT/mjpeg.avi", {{"mjpeg.avi", {V("mjpeg", 320, 240, all)}}}},
      {"raw video", in + "-an -c:v rawvideo -pix_fmt yuv422p $OUT/raw.nut",
       {{"raw.nut", {V("rawvideo", 320, 240, all, "yuv422p")}}}},
      // Audio-only containers take the audio alone; MP3 and FLAC would take a cover
      // picture, which the source does not have.
      {"MP3", in + "$OUT/out.mp3", {{"out.mp3", {A("mp3", 44100, 2)}}}},
      {"AAC", in + "$OUT/out.aac", {{"out.aac", {A("aac", 44100, 2)}}}},
      {"AC-3", in + "$OUT/out.ac3", {{"out.ac3", {A("ac3", 44100, 2)}}}},
      {"FLAC", in + "$OUT/out.flac", {{"out.flac", {A("flac", 44100, 2, 2.0, 88200, "s16")}}}},
      {"WAV", in + "$OUT/out.wav", {{"out.wav", {A("pcm_s16le", 44100, 2, 2.0, 88200, "s16")}}}},
  };
  for (TConversion &c : cases)
    c.Cmd = WithSources(c.Cmd);
  RunConversions(cases);
}

// Picture geometry, rate conversion with its duplicate and drop counts, exact cuts, and
// leaving out a kind of stream.
TEST_F(TranscodeTest, GeometryRatesAndCuts) {
  const std::string in = "-i " + AV + " ";
  const std::string mpeg4 = "-c:v mpeg4 -q:v 3 ";
  std::vector<TConversion> cases = {
      {"scale", in + "-an -vf scale=160:120 " + mpeg4 + "$OUT/scale.mkv",
       {{"scale.mkv", {Numbered(V("mpeg4", 160, 120, 50), 0, 49)}}}},
      {"-s", in + "-an -s 640x480 " + mpeg4 + "$OUT/s.mkv", {{"s.mkv", {V("mpeg4", 640, 480, 50)}}}},
      {"crop", in + "-an -vf crop=200:100:10:20 " + mpeg4 + "$OUT/crop.mkv", {{"crop.mkv", {V("mpeg4", 200, 100, 50)}}}},
      {"pad", in + "-an -vf pad=400:300:40:30 " + mpeg4 + "$OUT/pad.mkv", {{"pad.mkv", {V("mpeg4", 400, 300, 50)}}}},
      // Constant frame rate output (what an output rate asks for even in a container that
      // takes variable rates): each picture twice at 50 fps ...
      {"-r 50", in + "-an -r 50 " + mpeg4 + "$OUT/r50.mkv",
       {{"r50.mkv", {WithSeconds(Numbered(V("mpeg4", 320, 240, 100), 0, 49), 2.0)}}},
       "dup=50 drop=0"},
      // ... and at 10 fps a picture is kept while it is at most 1.1 frames late: 22 of 50.
      {"-r 10", in + "-an -r 10 -fps_mode cfr " + mpeg4 + "$OUT/r10.mkv",
       {{"r10.mkv", {WithSeconds(Numbered(V("mpeg4", 320, 240, 22), 0, 49), 2.2)}}},
       "dup=0 drop=28"},
      // Cuts on picture boundaries: 0.48 s is picture 12, one second is 25 pictures and
      // 44100 samples; on the input (seeking: the sound starts with the first packet
      // after the seek point) and on the output (decoding from the start).
      {"input -ss -t", "-ss 0.48 -t 1 " + in + mpeg4 + "-c:a pcm_s16le $OUT/incut.mkv",
       {{"incut.mkv", {Numbered(V("mpeg4", 320, 240, 25), 12, 36), A("pcm_s16le", 44100, 2, 1.0)}}}},
      {"output -ss -t", in + "-ss 0.48 -t 1 " + mpeg4 + "-c:a pcm_s16le $OUT/outcut.mkv",
       {{"outcut.mkv", {Numbered(V("mpeg4", 320, 240, 25), 12, 36), A("pcm_s16le", 44100, 2, 1.0, 44100)}}}},
      {"-an", in + "-an " + mpeg4 + "$OUT/an.mkv", {{"an.mkv", {V("mpeg4", 320, 240, 50)}}}},
      {"-vn", in + "-vn -c:a flac $OUT/vn.mkv", {{"vn.mkv", {A("flac", 44100, 2, 2.0, 88200)}}}},
  };
  for (TConversion &c : cases)
    c.Cmd = WithSources(c.Cmd);
  RunConversions(cases);
}

// Complex graphs with two inputs and with two outputs, and a loopback decoder that
// decodes what the task's own encoder made.
TEST_F(TranscodeTest, ComplexGraphsAndLoopbackDecoding) {
  const std::string mpeg4 = "-c:v mpeg4 -q:v 3 ";
  std::vector<TConversion> cases = {
      {"overlay of two inputs",
       "-i " + AV + " -i " + QuoteCommandArg("$SRC/small.mkv", true) +
           " -filter_complex \"[0:v][1:v]overlay=10:100[v]\" " + "-map [v] -map 0:a " + mpeg4 +
           "-c:a pcm_s16le $OUT/overlay.mkv",
       {{"overlay.mkv", {Numbered(V("mpeg4", 320, 240, 50), 0, 49), A("pcm_s16le", 44100, 2, 2.0, 88200)}}}},
      {"split to two outputs",
       "-i " + AV + " -filter_complex \"[0:v]split=2[a][b];[b]scale=160:120[c]\" -map [a] " + mpeg4 +
           "$OUT/split1.mkv -map [c] -map 0:a " + mpeg4 + "-c:a flac $OUT/split2.mkv",
       {{"split1.mkv", {Numbered(V("mpeg4", 320, 240, 50), 0, 49)}},
        {"split2.mkv", {Numbered(V("mpeg4", 160, 120, 50), 0, 49), A("flac", 44100, 2, 2.0, 88200)}}}},
      {"loopback decoder",
       "-filter_complex \"[0:v][dec:0]hstack[s]\" -i " + AV + " -map 0:v " + mpeg4 + "$OUT/enc.mkv -dec 0:0 -map [s] " +
           mpeg4 + "$OUT/stack.mkv",
       {{"enc.mkv", {V("mpeg4", 320, 240, 50)}}, {"stack.mkv", {V("mpeg4", 640, 240, 50)}}},
       "",
       // the stream mapping names a graph's output by its link
       "  hstack -> Stream #1:0 (mpeg4) (Video)"},
  };
  for (TConversion &c : cases)
    c.Cmd = WithSources(c.Cmd);
  RunConversions(cases);
}

// Subtitles copied and converted to other text formats; a size change in the middle of
// a stream (the graph is rebuilt, the output keeps its size); variable frame rate input
// kept as it is, or made constant by duplicates.
TEST_F(TranscodeTest, SubtitlesSizeChangesAndVariableFrameRate) {
  const std::string in = "-i " + QuoteCommandArg("$SRC/subs.mkv", true) + " ";
  const std::string mpeg4 = "-c:v mpeg4 -q:v 3 ";
  const std::vector<std::string> cues = {"Cue 1", "Cue 2"};
  // The decoder may hold back the last picture before the size changes: the output must
  // have every picture it gives.
  const int64_t sizePictures = Summary(Src("sizes.m2v")).streams.at(0).decoded_frames;
  std::vector<TConversion> cases = {
      {"subtitles copied",
       in + mpeg4 + "-c:a pcm_s16le -c:s copy $OUT/subcopy.mkv",
       {{"subcopy.mkv", {V("mpeg4", 320, 240, 50), A("pcm_s16le", 44100, 2), S("subrip", cues)}}}},
      {"SubRip to mov_text",
       in + "-c:v libx264 -preset ultrafast -c:a aac -c:s mov_text $OUT/movtext.mp4",
       {{"movtext.mp4", {V("h264", 320, 240, 50), A("aac", 44100, 2), S("mov_text", cues)}}}},
      {"SubRip to ASS",
       in + mpeg4 + "-c:a pcm_s16le -c:s ass $OUT/ass.mkv",
       {{"ass.mkv", {V("mpeg4", 320, 240, 50), A("pcm_s16le", 44100, 2), S("ass", cues)}}}},
      {"size change",
       "-i " + QuoteCommandArg("$SRC/sizes.m2v", true) + " " + mpeg4 + "$OUT/sizes.mkv",
       {{"sizes.mkv", {V("mpeg4", 320, 240, sizePictures)}}},
       "",
       "Reconfiguring filter graph because video parameters changed to "},
      {"variable frame rate kept",
       "-i " + QuoteCommandArg("$SRC/gaps.mkv", true) + " " + mpeg4 + "$OUT/vfr.mkv",
       {{"vfr.mkv", {WithSeconds(Numbered(V("mpeg4", 320, 240, 40), 0, 49), 2.0)}}}},
      {"variable frame rate made constant",
       "-i " + QuoteCommandArg("$SRC/gaps.mkv", true) + " -fps_mode cfr -c:v libx264 -preset ultrafast $OUT/cfr.mp4",
       {{"cfr.mp4", {Numbered(V("h264", 320, 240, 50), 0, 49)}}},
       "dup=10 drop=0"},
  };
  for (TConversion &c : cases)
    c.Cmd = WithSources(c.Cmd);
  RunConversions(cases);

  // The variable frame rate output keeps every picture's time.
  const TMediaSummary src = Summary(Src("gaps.mkv")), vfr = Summary(Dir + "vfr.mkv");
  ASSERT_EQ(vfr.streams.size(), 1u);
  ASSERT_EQ(src.streams[0].frames.size(), vfr.streams[0].frames.size());
  for (size_t i = 0; i < src.streams[0].frames.size(); i++) {
    EXPECT_EQ(vfr.streams[0].frames[i].number, src.streams[0].frames[i].number) << i;
    EXPECT_EQ(vfr.streams[0].frames[i].pts, src.streams[0].frames[i].pts) << i;
  }
}

// Burnt-in subtitles change the lower part of the pictures while a cue is shown and
// leave it alone between cues.
TEST_F(TranscodeTest, SubtitlesBurntIn) {
  const std::string subs = Src("subs.mkv");
  // Every picture coded on its own, so that a difference stays where it was drawn.
  const std::string common = "-an -sn -c:v mpeg4 -q:v 2 -g 1 ";
  TTaskRun r = RunTask("-i " + QuoteCommandArg(subs) + " -vf \"subtitles=" + subs + "\" " + common +
                       QuoteCommandArg(Dir + "burnt.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  ASSERT_FALSE(r.Fatal) << r.FatalMessage << "\n" << r.Log;
  r = RunTask("-i " + QuoteCommandArg(subs) + " " + common + QuoteCommandArg(Dir + "plain.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  ASSERT_FALSE(r.Fatal) << r.FatalMessage << "\n" << r.Log;
  const TMediaSummary burnt = Summary(Dir + "burnt.mkv"), plain = Summary(Dir + "plain.mkv");
  const auto &b = burnt.streams.at(0).frames, &p = plain.streams.at(0).frames;
  ASSERT_EQ(b.size(), 50u);
  ASSERT_EQ(p.size(), 50u);
  // Sum of the differences of the thumbnails' lower thirds: 0 where nothing was drawn
  // (both encodes see the same pictures there).
  auto lowerDiff = [&](size_t AFrame) {
    int sum = 0;
    for (int y = TFrameSummary::ThumbHeight * 2 / 3; y < TFrameSummary::ThumbHeight; y++)
      for (int x = 0; x < TFrameSummary::ThumbWidth; x++) {
        const size_t at = size_t(y * TFrameSummary::ThumbWidth + x);
        sum += std::abs(int(b[AFrame].thumb[at]) - int(p[AFrame].thumb[at]));
      }
    return sum;
  };
  // "Cue 1" is shown from 0 to 0.9 s (pictures 0-22), "Cue 2" from 1 to 1.9 s (25-47).
  for (size_t f = 0; f < 50; f++) {
    const bool shown = f <= 22 || (f >= 25 && f <= 47);
    EXPECT_EQ(lowerDiff(f) > 0, shown) << "picture " << f << ": " << lowerDiff(f);
  }
}

// ---- Bad input ----

TEST_F(TranscodeTest, BadInputEndsWithTheFirstErrorOrIsCountedAndDecodedPast) {
  // Damaged pictures: the start codes of three pictures overwritten; the decoder refuses
  // them, the task goes on and counts them.
  std::string bytes = ReadFileBytes(Src("av.mkv"));
  const std::string vop("\x00\x00\x01\xb6", 4);
  size_t pos = 0;
  for (int picture = 0; picture <= 40; picture++) {
    pos = bytes.find(vop, pos + 1);
    ASSERT_NE(pos, std::string::npos);
    if (picture == 20 || picture == 30 || picture == 40)
      bytes.replace(pos, 4, 4, '\xff');
  }
  WriteFileBytes(Dir + "damaged.mkv", bytes);
  // Truncated: a Matroska file cut short reads to its cut; an MP4 without its index
  // (written at its end) cannot be opened.
  bytes = ReadFileBytes(Src("av.mkv"));
  WriteFileBytes(Dir + "cut.mkv", bytes.substr(0, bytes.size() * 6 / 10));
  bytes = ReadFileBytes(Src("av.mp4"));
  WriteFileBytes(Dir + "cut.mp4", bytes.substr(0, bytes.size() / 2));

  TTaskRun r = RunTask("-i " + QuoteCommandArg(Dir + "damaged.mkv") + " -c:v mpeg4 -c:a pcm_s16le " +
                       QuoteCommandArg(Dir + "damaged-out.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  EXPECT_FALSE(r.Fatal) << r.FatalMessage << "\n" << r.Log;
  EXPECT_NE(r.Log.find("47 frames decoded; 3 decode errors"), std::string::npos) << r.Log;
  ExpectStreams(Dir + "damaged-out.mkv",
                {WithSeconds(V("mpeg4", 320, 240, 47), 2.0), A("pcm_s16le", 44100, 2, 2.0, 88200)});

  r = RunTask("-i " + QuoteCommandArg(Dir + "cut.mkv") + " -c:v mpeg4 -c:a pcm_s16le " +
              QuoteCommandArg(Dir + "cut-out.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  EXPECT_FALSE(r.Fatal) << r.FatalMessage << "\n" << r.Log;
  {
    const TMediaSummary sum = Summary(Dir + "cut-out.mkv");
    ASSERT_EQ(sum.streams.size(), 2u) << sum.Describe();
    EXPECT_GT(sum.streams[0].decoded_frames, 10) << sum.Describe();
    EXPECT_LT(sum.streams[0].decoded_frames, 50) << sum.Describe();
  }

  // Failures: the parse or the run ends with the first error line the command-line
  // tool shows, and no output file is left behind.
  const std::string in = "-i " + QuoteCommandArg(Src("av.mkv")) + " ";
  const struct {
    std::string Cmd;
    std::string Output;
    int Parse;               // 0: the parse succeeds and the run fails
    std::string FirstError;  // the end of the first error line
    std::string LogHas;
    bool KeepsFirstSize = false; // a complete file with the pictures before a size change stays
  } failures[] = {
      {"-i " + QuoteCommandArg(Dir + "cut.mp4") + " -c:v mpeg4 ", "a.mkv", AVERROR_INVALIDDATA, "moov atom not found",
       ""},
      {in + "-c:v x ", "b.mkv", AVERROR_ENCODER_NOT_FOUND, "Unknown encoder 'x'", ""},
      {in + "-an -c:v h263 ", "c.3gp", 0, "The specified picture size of 320x240 is not valid for the H.263 codec.",
       "Error while opening encoder - maybe incorrect parameters such as bit_rate, rate, width or height."},
      {in + "-filter_complex \"[0:v]scale=160:120[v\" -map [v] ", "d.mkv", AVERROR(EINVAL),
       "Mismatched '[' found in the following: \"[v\".", ""},
      {in + "-filter_complex \"[0:v]split=2[a][b]\" -map [a] ", "e.mkv", AVERROR(EINVAL),
       "has output 1 (b) unconnected", ""},
      {in + "-an -s 0x0 -c:v mpeg4 ", "f.mkv", AVERROR(EINVAL), "Invalid frame size: 0x0.", ""},
      {in + "-an -vf scale=65536:65536 -c:v mpeg4 ", "g.mkv", 0, "", "Error reinitializing filters!"},
      // The picture size changes mid-stream and nothing scales it back: the encoder
      // refuses the frame instead of reading past its picture, and the file ends, complete,
      // with the pictures before the change.
      {"-reinit_filter 0 -i " + QuoteCommandArg(Src("sizes.m2v")) + " -c:v mpeg4 ", "i.mkv", 0, "",
       "Video frame parameters changed (320x240 yuv420p to ", true},
      {"-i " + QuoteCommandArg(Src("sizes.m2v")) + " -noautoscale -c:v mpeg4 ", "j.mkv", 0, "",
       "Video frame parameters changed (320x240 yuv420p to ", true},
      {in + "-vn -ac 6 -c:a libmp3lame ", "h.mp3", 0,
       "Specified channel layout '5.1' is not supported by the libmp3lame encoder", ""},
  };
  for (const auto &f : failures) {
    SCOPED_TRACE(f.Cmd + f.Output);
    r = RunTask(f.Cmd + QuoteCommandArg(Dir + f.Output));
    EXPECT_EQ(r.Parse, f.Parse) << r.Log;
    if (f.Parse == 0) {
      EXPECT_TRUE(r.Fatal) << r.Log;
    }
    if (!f.FirstError.empty()) {
      EXPECT_TRUE(EndsWith(r.FirstError, f.FirstError)) << r.FirstError << "\n" << r.Log;
    }
    if (!f.LogHas.empty()) {
      EXPECT_NE(r.Log.find(f.LogHas), std::string::npos) << r.Log;
    }
    if (f.KeepsFirstSize) {
      // sizes.m2v changes its size after 25 pictures; the decoder may still hold the last.
      const TMediaSummary kept = Summary(Dir + f.Output);
      ASSERT_EQ(kept.streams.size(), 1u) << kept.Describe();
      EXPECT_EQ(kept.streams[0].width, 320) << kept.Describe();
      EXPECT_GE(kept.streams[0].decoded_frames, 24) << kept.Describe();
      EXPECT_LE(kept.streams[0].decoded_frames, 25) << kept.Describe();
    } else {
      EXPECT_FALSE(fs::exists(Dir + f.Output));
    }
  }
}

// ---- Run control ----

// A task that encodes the source in real time to MJPEG (one packet per picture, no
// delay), paused once some pictures were encoded and the in-flight ones have drained.
class TPausedTask {
public:
  // AStatsPeriod: the progress period (µs).
  TPausedTask(const std::string &AOutput, int64_t AStatsPeriod = 20000) {
    FTask.FThreadShare = GThreadShare;
    FTask.Fstats_period = AStatsPeriod;
    FTask.FOnProgress = [this](TCustomFFmpeg *, int32_t, int32_t AFrame, int32_t, float, float, int64_t, int64_t,
                               int64_t) {
      std::lock_guard g(FLock);
      FProgressFrame = AFrame;
    };
    EXPECT_EQ(FTask.ParseOptions("-re -i " + QuoteCommandArg(Src("av.mkv")) + " -an -c:v mjpeg " +
                                 QuoteCommandArg(AOutput)),
              0);
    FTask.StartConvert(true);
    FStream = FTask.Foutput_files.at(0)->streams.at(0);
    EXPECT_TRUE(ServeMainThreadUntil([&] { return Encoded() >= 5; }));
    FTask.Pause();
    Paused = Settled([&] { return Encoded(); });
  }
  // Pictures taken by the encoder so far.
  int64_t Encoded() const { return int64_t(FStream->frames_encoded.load()); }
  // The frame number of the last progress report.
  int64_t ProgressFrame() {
    std::lock_guard g(FLock);
    return FProgressFrame;
  }
  // Steps once and returns the pictures encoded once the step has settled.
  int64_t Step() {
    const int64_t before = Encoded();
    FTask.Step();
    EXPECT_TRUE(ServeMainThreadUntil([&] { return Encoded() > before; }));
    return Settled([&] { return Encoded(); });
  }
  TCustomFFmpeg &Task() { return FTask; }
  int64_t Paused = -1; // pictures encoded when the pause had settled

private:
  TLogCollector FLog{llError};
  TCustomFFmpeg FTask;
  TOutputStream *FStream = nullptr;
  std::mutex FLock;
  int64_t FProgressFrame = -1;
};

// Two steps of a paused task take exactly two more pictures to the encoder and leave the
// task paused; resuming finishes the file with every picture.
TEST_F(TranscodeTest, TwoStepsEncodeTwoPicturesAndStayPaused) {
  TPausedTask t(Dir + "step.mkv");
  ASSERT_GE(t.Paused, 5);
  ASSERT_LT(t.Paused, 45); // the source lasts 2 s in real time
  EXPECT_EQ(t.Step(), t.Paused + 1);
  EXPECT_EQ(t.Step(), t.Paused + 2);
  EXPECT_EQ(t.Task().FStep, 1);
  EXPECT_TRUE(t.Task().Converting());
  EXPECT_EQ(Settled([&] { return t.Encoded(); }), t.Paused + 2);

  t.Task().Resume();
  t.Task().WaitForEnd();
  EXPECT_TRUE(t.Task().Finished());
  EXPECT_FALSE(t.Task().FatalException()) << t.Task().FatalMessage();
  ExpectStreams(Dir + "step.mkv", {Numbered(V("mjpeg", 320, 240, 50), 0, 49)});
}

// The application sees what the steps did: a progress report follows them, also when
// the steps take less than a progress period (the encoder component's default, 500 ms).
TEST_F(TranscodeTest, ProgressShowsThePicturesOfTwoSteps) {
  TPausedTask t(Dir + "step.mkv", 500000);
  t.Step();
  ASSERT_EQ(t.Step(), t.Paused + 2);
  EXPECT_TRUE(ServeMainThreadUntil([&] { return t.ProgressFrame() == t.Paused + 2; })) << t.ProgressFrame();
  t.Task().Resume();
  t.Task().WaitForEnd();
}

// Four transcoding tasks at once (sharing a CPU budget) write the same streams as the
// same four one after another.
TEST_F(TranscodeTest, FourTasksAtOnceWriteWhatFourInARowWrite) {
  const std::string in = "-i " + QuoteCommandArg(Src("av.mkv")) + " ";
  const std::vector<std::pair<std::string, std::string>> tasks = {
      {in + "-c:v libx264 -preset ultrafast -c:a aac ", "a.mp4"},
      {in + "-c:v libvpx -deadline realtime -cpu-used 8 -c:a libvorbis ", "b.webm"},
      {in + "-vf scale=160:120 -c:v mpeg4 -c:a libmp3lame ", "c.avi"},
      {in + "-vn -c:a flac ", "d.flac"},
  };
  auto run = [&](const std::string &AFolder, int ACount, int ABudget) {
    fs::create_directories(Dir + AFolder);
    TRORoderuz encoder;
    encoder.SetCpuBudget(ABudget);
    for (const auto &[cmd, out] : tasks)
      EXPECT_GE(encoder.AddTask(cmd + QuoteCommandArg(Dir + AFolder + out)), 0) << encoder.LastErrMsg();
    std::mutex lock;
    std::vector<TTerminateInfo> ends;
    encoder.SetOnTerminate([&](TCustomEncoder *, const TTerminateInfo &AInfo) {
      std::lock_guard g(lock);
      ends.push_back(AInfo);
    });
    encoder.Start(ACount);
    ASSERT_TRUE(ServeMainThreadUntil(
        [&] {
          std::lock_guard g(lock);
          return !ends.empty() && ends.back().TaskIndex == -1;
        },
        120s));
    std::lock_guard g(lock);
    for (const TTerminateInfo &e : ends) {
      EXPECT_TRUE(e.Finished) << e.TaskIndex;
      EXPECT_FALSE(e.Exception) << e.TaskIndex << ": " << e.ExceptionMsg;
    }
    EXPECT_EQ(ends.size(), tasks.size() + 1);
  };
  run("row/", 0, GThreadShare);
  run("once/", 4, 2);
  for (const auto &[cmd, out] : tasks) {
    SCOPED_TRACE(out);
    const TMediaSummary a = Summary(Dir + "row/" + out), b = Summary(Dir + "once/" + out);
    SCOPED_TRACE(a.Describe() + "\n" + b.Describe());
    ASSERT_EQ(a.streams.size(), b.streams.size());
    ASSERT_FALSE(a.streams.empty());
    for (size_t i = 0; i < a.streams.size(); i++) {
      const TStreamSummary &s = a.streams[i], &t = b.streams[i];
      EXPECT_EQ(s.type, t.type);
      EXPECT_EQ(s.codec, t.codec);
      EXPECT_EQ(s.width, t.width);
      EXPECT_EQ(s.height, t.height);
      EXPECT_EQ(s.pix_fmt, t.pix_fmt);
      EXPECT_EQ(s.sample_rate, t.sample_rate);
      EXPECT_EQ(s.channels, t.channels);
      EXPECT_EQ(s.packets.size(), t.packets.size());
      EXPECT_EQ(s.decoded_frames, t.decoded_frames);
      EXPECT_EQ(s.decoded_samples, t.decoded_samples);
      EXPECT_NEAR(s.Duration(), t.Duration(), 0.001);
    }
  }
}

// The encoder component's CPU budget sizes the encoders of the tasks that run at once:
// a budget of four threads gives two tasks two each, unless -threads says otherwise.
TEST_F(TranscodeTest, CpuBudgetSizesTheEncodersOfTasksRunningAtOnce) {
  TRORoderuz encoder;
  encoder.SetCpuBudget(4);
  const std::string in = "-re -stream_loop -1 -i " + QuoteCommandArg(Src("av.mkv")) + " -an -c:v mpeg4 ";
  ASSERT_EQ(encoder.AddTask(in + QuoteCommandArg(Dir + "share.mkv")), 0) << encoder.LastErrMsg();
  ASSERT_EQ(encoder.AddTask(in + "-threads 5 " + QuoteCommandArg(Dir + "own.mkv")), 1) << encoder.LastErrMsg();
  std::atomic<int> ended{0};
  encoder.SetOnTerminate([&](TCustomEncoder *, const TTerminateInfo &AInfo) { ended += AInfo.TaskIndex < 0; });
  encoder.Start(2);
  // The tasks loop their input until stopped; an encoder is open once it encoded a frame.
  auto stream = [&](int ATask) { return encoder.FFmpegs(ATask)->Foutput_files.at(0)->streams.at(0); };
  ASSERT_TRUE(ServeMainThreadUntil([&] { return stream(0)->frames_encoded > 0 && stream(1)->frames_encoded > 0; }));
  EXPECT_EQ(stream(0)->enc_ctx->thread_count, 2);
  EXPECT_EQ(stream(1)->enc_ctx->thread_count, 5);
  encoder.Stop(true);
  EXPECT_TRUE(ServeMainThreadUntil([&] { return ended > 0; }));
}

// ---- Stops, pauses and steps in a running task ----

// Packets of stream AIndex of a file read back (-1 when it cannot be read).
int64_t PacketsOf(const std::string &AFile, size_t AIndex) {
  const TMediaSummary m = Summary(AFile);
  return AIndex < m.streams.size() ? int64_t(m.streams[AIndex].packets.size()) : -1;
}

// A task on its own thread, its first output stream watched; a long progress period
// makes the run loop notice a stop late, as a real one may.
class TRunningTask {
public:
  explicit TRunningTask(const std::string &ACmd, int64_t AStatsPeriod = 2000000) {
    FTask.FThreadShare = GThreadShare;
    FTask.Fstats_period = AStatsPeriod;
    EXPECT_EQ(FTask.ParseOptions(ACmd), 0);
  }
  void Start() {
    FTask.StartConvert(true);
    FStream = FTask.Foutput_files.at(0)->streams.at(0);
  }
  int64_t Encoded() const { return int64_t(FStream->frames_encoded.load()); }
  // Waits (bounded) for the run to end, then for its notice.
  bool Ends(std::chrono::milliseconds ATimeout = 20s) {
    const bool ended = ServeMainThreadUntil([&] { return !FTask.Converting(); }, ATimeout);
    if (ended)
      FTask.WaitForEnd();
    return ended;
  }
  TCustomFFmpeg &Task() { return FTask; }

private:
  TLogCollector FLog{llError};
  TCustomFFmpeg FTask;
  TOutputStream *FStream = nullptr;
};

// A stop writes what was encoded and ends reading at once. Here the output's audio
// encoder opens only during the stop (its filter passes no sound before 60 s), so the
// muxer starts then and must still write the pictures it held; and the real-time input
// must not be read on, unpaced, until the run loop notices the stop.
TEST_F(TranscodeTest, AStopWritesWhatWasEncodedAndReadsNoFurther) {
  TRunningTask t("-re -f lavfi -i \"testsrc2=size=160x120:rate=25[out0];sine=f=440[out1]\" -c:v mpeg4 "
                 "-af atrim=start=60 -c:a aac -y " +
                 QuoteCommandArg(Dir + "stop.mkv"));
  t.Start();
  ASSERT_TRUE(ServeMainThreadUntil([&] { return t.Encoded() >= 25; }));
  const int64_t atStop = t.Encoded();
  t.Task().Stop(false);
  ASSERT_TRUE(t.Ends());
  EXPECT_FALSE(t.Task().Finished());
  const int64_t written = PacketsOf(Dir + "stop.mkv", 0);
  EXPECT_GE(written, atStop);
  // what was on its way when the stop came: at most the read-ahead of the pacing
  EXPECT_LE(written, atStop + 25);
}

// Pausing a task that has only just started holds it from its first packet, and the
// pause is not counted against -re pacing afterwards; a pause after a stop does not hold
// the stopping task.
TEST_F(TranscodeTest, APauseRightAfterTheStartHoldsTheTask) {
  TRunningTask t("-f lavfi -i testsrc2=size=160x120:rate=25:d=10 -c:v mpeg4 -y " + QuoteCommandArg(Dir + "held.mkv"));
  t.Start();
  t.Task().Pause();
  const int64_t held = Settled([&] { return t.Encoded(); });
  EXPECT_LT(held, 50); // the whole source is 250 pictures, encoded in a moment
  t.Task().Resume();
  ASSERT_TRUE(t.Ends());
  EXPECT_TRUE(t.Task().Finished());
  EXPECT_EQ(PacketsOf(Dir + "held.mkv", 0), 250);

  TRunningTask s("-re -f lavfi -i testsrc2=size=160x120:rate=25 -c:v mpeg4 -y " + QuoteCommandArg(Dir + "stopped.mkv"));
  s.Start();
  ASSERT_TRUE(ServeMainThreadUntil([&] { return s.Encoded() >= 5; }));
  s.Task().Stop(false);
  s.Task().Pause();
  EXPECT_TRUE(s.Ends());
}

// Controls in quick succession never leave a task paused while it reports running, nor
// make a real-time input wait for a pause that never was.
TEST_F(TranscodeTest, ControlStormsLeaveTheTaskRunningToItsEnd) {
  const std::string cmd = "-re -i " + QuoteCommandArg(Src("av.mkv")) + " -an -c:v mpeg4 -y ";
  {
    SCOPED_TRACE("resume, resume, step, resume at the start");
    TRunningTask t(cmd + QuoteCommandArg(Dir + "storm.mkv"));
    t.Start();
    t.Task().Resume();
    t.Task().Resume();
    t.Task().Step();
    t.Task().Resume();
    // the source lasts 2 s in real time
    ASSERT_TRUE(t.Ends(10s));
    EXPECT_TRUE(t.Task().Finished());
    EXPECT_EQ(PacketsOf(Dir + "storm.mkv", 0), 50);
  }
  {
    SCOPED_TRACE("step and resume, over and over");
    TRunningTask t(cmd + QuoteCommandArg(Dir + "pairs.mkv"));
    t.Start();
    for (int i = 0; i < 50000 && t.Task().Converting(); i++) {
      t.Task().Step();
      t.Task().Resume();
    }
    ASSERT_TRUE(t.Ends(10s));
    EXPECT_TRUE(t.Task().Finished());
    EXPECT_EQ(PacketsOf(Dir + "pairs.mkv", 0), 50);
  }
}

// A constant-rate output keeps the input's duration: a gap in the input longer than
// 30 times -dts_delta_threshold is filled too, and the log says so.
TEST_F(TranscodeTest, ConstantRateFillsLongGaps) {
  const TTaskRun cut = RunTask("-f lavfi -i testsrc2=size=160x120:rate=25:d=4 -vf \"select='lt(t,1)+gte(t,3)'\" "
                               "-fps_mode passthrough -c:v mpeg4 " +
                               QuoteCommandArg(Dir + "gap.mkv"));
  ASSERT_FALSE(cut.Fatal) << cut.Log;
  ASSERT_EQ(PacketsOf(Dir + "gap.mkv", 0), 50);
  // a threshold of 1 s makes the 2 s gap (50 repeated pictures) a long one
  const TTaskRun r = RunTask("-dts_delta_threshold 1 -i " + QuoteCommandArg(Dir + "gap.mkv") +
                             " -fps_mode cfr -r 25 -c:v mpeg4 " + QuoteCommandArg(Dir + "filled.mkv"));
  ASSERT_FALSE(r.Fatal) << r.Log;
  ExpectStreams(Dir + "filled.mkv", {V("mpeg4", 160, 120, 100)});
  EXPECT_NE(r.Log.find("Filling a gap of 2.000 s in the input with 50 repeated frames"), std::string::npos) << r.Log;
  EXPECT_EQ(r.Log.find("frame duplication too large"), std::string::npos);
}

} // namespace
