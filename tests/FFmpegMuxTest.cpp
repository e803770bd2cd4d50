// Output opening and muxing through whole tasks: each test parses a command line with a
// task object, runs it in the test's thread and reads the written file back through
// the libraries.
#include "FFmpeg.h"
#include "FFUtils.h"
#include "FFmpegMux.h"
#include "LogCollector.h"
#include "TaskRun.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class FFmpegMuxTest : public ::testing::Test {
protected:
  void SetUp() override {
    EnsureLibAV();
    Dir = TestTempDir();
  }
  // A clip of mpeg4 video (320x240, 25 fps, a key frame every 12 frames, no B-frames)
  // and AAC audio; made once per test.
  std::string Clip(const std::string &AName, double ADuration = 2.0) {
    std::string err;
    EXPECT_EQ(MakeMediaClip(Dir + AName, AVClipSpec(ADuration, "mpeg4", "aac"), &err), 0) << err;
    return Dir + AName;
  }
  TMediaSummary Summary(const std::string &APath) {
    TMediaSummary sum;
    std::string err;
    EXPECT_EQ(ReadMediaSummary(APath, sum, &err), 0) << APath << ": " << err;
    return sum;
  }
  std::string Dir;
};

double Seconds(int64_t ATs, AVRational ATb) { return ATs == AV_NOPTS_VALUE ? NAN : double(ATs) * av_q2d(ATb); }

// A tag regardless of its case (Matroska writes its tag names in capitals); "<none>".
std::string Tag(const TTagMap &ATags, const std::string &AKey) {
  for (auto &[key, value] : ATags)
    if (!strcasecmp(key.c_str(), AKey.c_str()))
      return value;
  return "<none>";
}

} // namespace

// An output made of an attachment alone: the muxer runs without any packet stream, the
// attachment and the metadata arrive in the file, and the file gets its trailer.
TEST_F(FFmpegMuxTest, AttachmentOnlyOutputIsWrittenWithMetadata) {
  const std::string font(3000, 'F');
  WriteFileBytes(Dir + "font.ttf", font);
  TTaskResult r = RunTask("-attach " + QuoteCommandArg(Dir + "font.ttf") +
                          " -metadata:s:t mimetype=application/x-truetype-font -metadata title=Hello " +
                          QuoteCommandArg(Dir + "out.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.LastErrMsg << r.Log;
  EXPECT_FALSE(r.Fatal) << r.Log;
  EXPECT_NE(r.Log.find("Creating attachment stream from file"), std::string::npos);
  EXPECT_NE(r.Log.find("Output file is empty, nothing was encoded"), std::string::npos) << r.Log;

  // The Matroska reader wants a track, so the file is checked byte-wise: the EBML head,
  // the attachment's data and name, the title, and the trailer's cues/seek head at the end.
  const std::string file = ReadFileBytes(Dir + "out.mkv");
  EXPECT_EQ(file.substr(0, 4), "\x1a\x45\xdf\xa3");
  EXPECT_NE(file.find(font), std::string::npos);
  EXPECT_NE(file.find("font.ttf"), std::string::npos);
  EXPECT_NE(file.find("application/x-truetype-font"), std::string::npos);
  EXPECT_NE(file.find("Hello"), std::string::npos);
}

// Opening failures: the message, the error, and no file left behind. The setup fails
// before any file exists; a file that cannot be created fails the run at its start, and
// the outputs the start created before it are removed again.
TEST_F(FFmpegMuxTest, OpeningFailuresLeaveNoFileBehind) {
  WriteFileBytes(Dir + "font.ttf", std::string(100, 'x'));
  WriteFileBytes(Dir + "plain.txt", "not a folder");
  const std::string attach = "-attach " + QuoteCommandArg(Dir + "font.ttf") + " -metadata:s:t mimetype=font/ttf ";
  struct {
    std::string Cmd;
    std::string Out; // the output path that must not exist afterwards
    int Error;       // of the parse; 0: the run fails
    const char *Message;
  } cases[] = {
      {attach + QuoteCommandArg(Dir + "first.mkv") + " " + attach + QuoteCommandArg(Dir + "missing/out.mkv"),
       Dir + "first.mkv", 0, "Error opening output"},
      {attach + QuoteCommandArg(Dir + "plain.txt/out.mkv"), Dir + "plain.txt/out.mkv", 0, "Error opening output"},
      {"-f matroska " + QuoteCommandArg(Dir + "none.mkv"), Dir + "none.mkv", AVERROR(EINVAL),
       "Output file does not contain any stream"},
      {attach + "-ss 5 -to 2 " + QuoteCommandArg(Dir + "to.mkv"), Dir + "to.mkv", AVERROR(EINVAL),
       "-to value smaller than -ss; aborting."},
      {"-attach " + QuoteCommandArg(Dir + "nofont.ttf") + " " + QuoteCommandArg(Dir + "att.mkv"), Dir + "att.mkv",
       AVERROR(ENOENT), "Could not open attachment file"},
      {attach + "-metadata:c:3 a=b " + QuoteCommandArg(Dir + "chap.mkv"), Dir + "chap.mkv", AVERROR(EINVAL),
       "Invalid chapter index 3 in metadata specifier."},
      {attach + "-metadata nokey " + QuoteCommandArg(Dir + "meta.mkv"), Dir + "meta.mkv", AVERROR(EINVAL),
       "No '=' character in metadata string nokey."},
      {attach + "-program title=x:bogus=1 " + QuoteCommandArg(Dir + "prog.mkv"), Dir + "prog.mkv", AVERROR(EINVAL),
       "Unknown program key bogus."},
      {attach + "-streamid 0:abc " + QuoteCommandArg(Dir + "sid.mkv"), Dir + "sid.mkv", AVERROR(EINVAL),
       "Invalid stream id: abc"},
      {attach + "-stream_group type=iamf_audio_element:st=0 " + QuoteCommandArg(Dir + "grp.mkv"), Dir + "grp.mkv",
       AVERROR(ENOSYS), "Stream groups (-stream_group) are not available"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.Cmd);
    TTaskResult r = RunTask(c.Cmd);
    EXPECT_EQ(r.Parse, c.Error) << r.Log;
    EXPECT_EQ(r.Fatal, c.Error == 0) << r.Log;
    EXPECT_NE(r.Log.find(c.Message), std::string::npos) << r.Log;
    EXPECT_FALSE(fs::exists(c.Out));
  }
}

// -n refuses an existing file and leaves it alone, even when it is empty; without -n
// (or with -y) it is overwritten.
TEST_F(FFmpegMuxTest, ExistingOutputWithNoOverwriteIsLeftUntouched) {
  WriteFileBytes(Dir + "font.ttf", std::string(100, 'x'));
  const std::string attach = "-attach " + QuoteCommandArg(Dir + "font.ttf") + " -metadata:s:t mimetype=font/ttf ";
  WriteFileBytes(Dir + "empty.mkv", "");
  WriteFileBytes(Dir + "full.mkv", "precious");
  for (const char *name : {"empty.mkv", "full.mkv"}) {
    const uintmax_t before = fs::file_size(Dir + name);
    TTaskResult r = RunTask("-n " + attach + QuoteCommandArg(Dir + name));
    EXPECT_EQ(r.Parse, AVERROR(EEXIST));
    EXPECT_NE(r.Log.find("already exists. Exiting."), std::string::npos) << r.Log;
    ASSERT_TRUE(fs::exists(Dir + name)) << name;
    EXPECT_EQ(fs::file_size(Dir + name), before);
  }
  TTaskResult r = RunTask(attach + QuoteCommandArg(Dir + "full.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  EXPECT_EQ(ReadFileBytes(Dir + "full.mkv").substr(0, 4), "\x1a\x45\xdf\xa3");
}

// A header the muxer refuses fails the run; the partial file is removed when the task
// created it, and nothing else is: an existing file, a symbolic link (to a file, to
// nothing, to a device) stays. An output whose header was never written reports it at
// the trailer and leaves no file.
TEST_F(FFmpegMuxTest, OutputWithoutHeaderLeavesNoFileOfItsOwn) {
  WriteFileBytes(Dir + "font.bin", std::string(100, 'x'));
  WriteFileBytes(Dir + "old.mkv", "precious");
  WriteFileBytes(Dir + "target.mkv", "precious");
  fs::create_symlink(Dir + "target.mkv", Dir + "link.mkv");
  fs::create_symlink(Dir + "nowhere.mkv", Dir + "dangling.mkv");
  fs::create_symlink("/dev/null", Dir + "null.mkv");
  const struct {
    const char *Out;
    bool Stays;
  } cases[] = {{"nomime.mkv", false}, {"old.mkv", true}, {"link.mkv", true}, {"dangling.mkv", true},
               {"null.mkv", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Out);
    // Matroska wants a MIME type for an attachment it cannot recognise.
    TTaskResult r = RunTask("-attach " + QuoteCommandArg(Dir + "font.bin") + " " + QuoteCommandArg(Dir + c.Out));
    ASSERT_EQ(r.Parse, 0) << r.Log;
    EXPECT_TRUE(r.Fatal);
    EXPECT_NE(r.Log.find("Could not write header (incorrect codec parameters ?)"), std::string::npos) << r.Log;
    EXPECT_EQ(fs::symlink_status(Dir + c.Out).type() != fs::file_type::not_found, c.Stays);
  }
  EXPECT_TRUE(fs::is_symlink(Dir + "link.mkv"));
  EXPECT_TRUE(fs::exists(Dir + "target.mkv"));

  TLogCollector log(llError);
  {
    TCustomFFmpeg task;
    ASSERT_EQ(task.ParseOptions("-attach " + QuoteCommandArg(Dir + "font.bin") + " -metadata:s:t mimetype=font/ttf " +
                                QuoteCommandArg(Dir + "never.mkv")),
              0);
    ASSERT_EQ(OfOpenFile(*task.Foutput_files[0]), 0);
    ASSERT_TRUE(fs::exists(Dir + "never.mkv"));
    EXPECT_EQ(OfWriteTrailer(*task.Foutput_files[0]), AVERROR(EINVAL));
  }
  EXPECT_NE(log.Text().find("Nothing was written into output file, because at least one of its streams received no "
                            "packets."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(Dir + "never.mkv"));
}

// A task creates or truncates its output when it starts: one that never runs (freed,
// or still waiting) leaves an existing file as it was and creates none.
TEST_F(FFmpegMuxTest, TaskThatNeverRunsTouchesNoFile) {
  const std::string in = Clip("in.mkv"), keep = Dir + "keep.mkv", fresh = Dir + "fresh.mkv";
  WriteFileBytes(keep, "precious");
  const std::string cmd = "-y -i " + QuoteCommandArg(in) + " -c copy " + QuoteCommandArg(keep) + " -c copy " +
                          QuoteCommandArg(fresh);
  auto idle = std::make_unique<TCustomFFmpeg>(), dropped = std::make_unique<TCustomFFmpeg>();
  ASSERT_EQ(idle->ParseOptions(cmd), 0);
  ASSERT_EQ(dropped->ParseOptions(cmd), 0);
  EXPECT_EQ(ReadFileBytes(keep), "precious");
  EXPECT_FALSE(fs::exists(fresh));
  dropped.reset();
  EXPECT_EQ(ReadFileBytes(keep), "precious");
  EXPECT_FALSE(fs::exists(fresh));

  // A task that runs writes both; the one still waiting leaves them alone when freed.
  TTaskResult ran = RunTask(cmd);
  ASSERT_FALSE(ran.Fatal) << ran.Log;
  idle.reset();
  EXPECT_EQ(Summary(keep).streams.size(), Summary(in).streams.size());
  EXPECT_EQ(Summary(fresh).streams.size(), Summary(in).streams.size());
}

// Stream copy between containers: every packet arrives with its payload, the streams
// keep their timing, and key frames stay key frames.
TEST_F(FFmpegMuxTest, RemuxKeepsEveryPacketAndItsTiming) {
  struct {
    const char *In, *Out;
    bool SamePayload; // no bitstream conversion between the two containers
  } cases[] = {
      {"in.mp4", "out.mkv", true},
      {"in.mkv", "out.mp4", true},
      {"in.ts", "out.mp4", false}, // ADTS audio becomes raw AAC
      {"in.mp4", "out.mov", true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.In) + " -> " + c.Out);
    const std::string in = Clip(c.In);
    const std::string out = Dir + c.Out;
    TTaskResult r = RunTask("-y -i " + QuoteCommandArg(in) + " -c copy " + QuoteCommandArg(out));
    ASSERT_EQ(r.Parse, 0) << r.LastErrMsg << r.Log;
    EXPECT_FALSE(r.Fatal) << r.Log;
    const TMediaSummary a = Summary(in), b = Summary(out);
    SCOPED_TRACE(a.Describe() + "\n" + b.Describe());
    ASSERT_EQ(a.streams.size(), b.streams.size());
    for (size_t i = 0; i < a.streams.size(); i++) {
      const TStreamSummary &s = a.streams[i], &t = b.streams[i];
      EXPECT_EQ(s.type, t.type);
      EXPECT_EQ(s.codec, t.codec);
      EXPECT_EQ(s.packets.size(), t.packets.size());
      EXPECT_EQ(s.key_packets, t.key_packets);
      if (c.SamePayload) {
        EXPECT_EQ(s.data_hash, t.data_hash);
      }
      EXPECT_NEAR(s.Duration(), t.Duration(), 0.03);
      const double shift = Seconds(t.min_pts, t.time_base) - Seconds(s.min_pts, s.time_base);
      // Every packet keeps its place relative to the stream's start and its duration (the
      // containers have their own ideas about the first and the last packet's duration).
      const size_t n = std::min(s.packets.size(), t.packets.size());
      for (size_t k = 0; k < n; k++) {
        EXPECT_NEAR(Seconds(s.packets[k].pts, s.time_base) + shift, Seconds(t.packets[k].pts, t.time_base), 0.002)
            << "packet " << k;
        if (k > 0 && k + 1 < n) {
          EXPECT_NEAR(Seconds(s.packets[k].duration, s.time_base), Seconds(t.packets[k].duration, t.time_base), 0.002)
              << "packet " << k;
        }
      }
    }
    EXPECT_NE(r.Log.find("muxing overhead:"), std::string::npos);
  }
}

// Output -ss/-t/-to and frame limits on a video clip with key frames every 0.48 s: the
// copy starts on a key frame (or, with -copyinkf, at the first packet in the window) at
// time zero and ends at the limit.
TEST_F(FFmpegMuxTest, CutsStartOnKeyFramesAndEndAtTheLimit) {
  TClipSpec spec;
  spec.video.emplace_back();
  spec.video[0].codec = "mpeg4";
  std::string err;
  ASSERT_EQ(MakeMediaClip(Dir + "in.mkv", spec, &err), 0) << err;
  const std::string in = Dir + "in.mkv";
  struct {
    const char *Args;
    size_t Video; // packets
    bool FirstKey;
  } cases[] = {
      {"-ss 0.96 -t 0.5", 13, true},   // 0.96 .. 1.44
      {"-ss 0.96 -to 1.46", 13, true}, // the same window
      {"-ss 1 -t 0.5", 2, true},       // 1.00 .. 1.40 wait for the key frame at 1.44; then 1.48
      {"-ss 1 -t 0.5 -copyinkf", 13, false},
      {"-frames:v 10", 10, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.Args);
    const std::string out = Dir + "cut.mkv";
    TTaskResult r = RunTask("-y -i " + QuoteCommandArg(in) + " -c copy " + c.Args + " " + QuoteCommandArg(out));
    ASSERT_EQ(r.Parse, 0) << r.Log;
    EXPECT_FALSE(r.Fatal) << r.Log;
    const TMediaSummary sum = Summary(out);
    SCOPED_TRACE(sum.Describe());
    const auto video = sum.OfType(AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(video[0]->packets.size(), c.Video);
    EXPECT_EQ(video[0]->packets[0].key, c.FirstKey);
    if (strstr(c.Args, "-ss")) {
      EXPECT_LT(std::abs(Seconds(video[0]->min_pts, video[0]->time_base)), 0.5);
    }
  }
}

// Explicit maps: a negative map removes an earlier one, an optional map that matches
// nothing is skipped, -vn/-an apply to maps too.
TEST_F(FFmpegMuxTest, ExplicitMapsWithNegativeAndOptionalEntries) {
  TClipSpec spec;
  spec.video.emplace_back();
  spec.video[0].codec = "mpeg4";
  spec.audio.resize(2);
  spec.audio[0].codec = spec.audio[1].codec = "aac";
  spec.audio[1].tags.language = "ger";
  spec.subtitles.emplace_back();
  spec.subtitles[0].codec = "subrip";
  std::string err;
  ASSERT_EQ(MakeMediaClip(Dir + "in.mkv", spec, &err), 0) << err;
  struct {
    const char *Maps;
    std::vector<AVMediaType> Types;
  } cases[] = {
      {"-map 0 -map -0:a:1 -map 0:s:5?", {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE}},
      {"-map 0:a -map 0:v -vn", {AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO}},
      {"-map 0:s -map 0:a:1", {AVMEDIA_TYPE_SUBTITLE, AVMEDIA_TYPE_AUDIO}},
      {"-an", {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_SUBTITLE}}, // automatic selection
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.Maps);
    TTaskResult r = RunTask("-y -i " + QuoteCommandArg(Dir + "in.mkv") + " " + c.Maps + " -c copy " +
                            QuoteCommandArg(Dir + "out.mkv"));
    ASSERT_EQ(r.Parse, 0) << r.Log;
    EXPECT_FALSE(r.Fatal) << r.Log;
    const TMediaSummary sum = Summary(Dir + "out.mkv");
    SCOPED_TRACE(sum.Describe());
    ASSERT_EQ(sum.streams.size(), c.Types.size());
    for (size_t i = 0; i < c.Types.size(); i++) {
      EXPECT_EQ(sum.streams[i].type, c.Types[i]);
      EXPECT_FALSE(sum.streams[i].packets.empty());
    }
  }
  // the second audio stream keeps its language through the map
  TTaskResult r =
      RunTask("-y -i " + QuoteCommandArg(Dir + "in.mkv") + " -map 0:a:1 -c copy " + QuoteCommandArg(Dir + "ger.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  EXPECT_EQ(Summary(Dir + "ger.mkv").streams.at(0).language, "ger");
}

// Container and stream tags, chapters and dispositions: copied by default, set by
// -metadata and -disposition, dropped by -map_metadata -1 / -map_chapters -1.
TEST_F(FFmpegMuxTest, MetadataChaptersAndDispositionsAreCopiedAndSet) {
  TClipSpec spec = AVClipSpec(2.0);
  spec.video[0].codec = "mpeg4";
  spec.audio[0].codec = "aac";
  spec.audio[0].tags.language = "eng";
  spec.metadata = {{"title", "Clip title"}, {"comment", "kept"}};
  spec.chapters = {{0, 1000, "One"}, {1000, 2000, "Two"}};
  std::string err;
  ASSERT_EQ(MakeMediaClip(Dir + "in.mkv", spec, &err), 0) << err;
  const std::string in = QuoteCommandArg(Dir + "in.mkv");

  TTaskResult r = RunTask("-y -i " + in + " -c copy -metadata artist=Someone -metadata comment= " +
                          "-metadata:s:a:0 language=fra -metadata:c:1 title=Second " +
                          "-disposition:a:0 default+comment -disposition:v:0 0 " + QuoteCommandArg(Dir + "set.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  TMediaSummary sum = Summary(Dir + "set.mkv");
  SCOPED_TRACE(sum.Describe());
  EXPECT_EQ(Tag(sum.metadata, "title"), "Clip title");
  EXPECT_EQ(Tag(sum.metadata, "artist"), "Someone");
  EXPECT_EQ(Tag(sum.metadata, "comment"), "<none>");
  ASSERT_EQ(sum.chapters.size(), 2u);
  EXPECT_EQ(sum.chapters[0].title, "One");
  EXPECT_EQ(sum.chapters[1].title, "Second");
  const TStreamSummary *v = sum.OfType(AVMEDIA_TYPE_VIDEO).at(0), *a = sum.OfType(AVMEDIA_TYPE_AUDIO).at(0);
  EXPECT_EQ(a->language, "fra");
  EXPECT_EQ(a->disposition & (AV_DISPOSITION_DEFAULT | AV_DISPOSITION_COMMENT),
            AV_DISPOSITION_DEFAULT | AV_DISPOSITION_COMMENT);
  EXPECT_EQ(v->disposition & AV_DISPOSITION_DEFAULT, 0);

  r = RunTask("-y -i " + in + " -c copy -map_metadata -1 -map_chapters -1 " + QuoteCommandArg(Dir + "bare.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  sum = Summary(Dir + "bare.mkv");
  EXPECT_EQ(Tag(sum.metadata, "title"), "<none>");
  EXPECT_TRUE(sum.chapters.empty());
  EXPECT_EQ(sum.OfType(AVMEDIA_TYPE_AUDIO).at(0)->language, ""); // stream tags dropped too

  r = RunTask("-y -i " + in + " -c copy -ss 1 " + QuoteCommandArg(Dir + "late.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  sum = Summary(Dir + "late.mkv");
  ASSERT_EQ(sum.chapters.size(), 2u); // the first one shrinks to the audio's lead-in
  EXPECT_LT(Seconds(sum.chapters[1].start, sum.chapters[1].time_base), 0.05);
}

// One input copied into two outputs, and into numbered segments.
TEST_F(FFmpegMuxTest, TwoOutputsAndSegmentsGetEveryPacket) {
  const std::string in = Clip("in.mp4", 3.0);
  const TMediaSummary src = Summary(in);
  TTaskResult r = RunTask("-i " + QuoteCommandArg(in) + " -c copy " + QuoteCommandArg(Dir + "a.mkv") + " -c copy " +
                          QuoteCommandArg(Dir + "b.mp4") + " -c copy -f segment -segment_time 1 " +
                          QuoteCommandArg(Dir + "seg%03d.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  EXPECT_FALSE(r.Fatal) << r.Log;
  for (const char *name : {"a.mkv", "b.mp4"}) {
    const TMediaSummary out = Summary(Dir + name);
    ASSERT_EQ(out.streams.size(), 2u) << name;
    for (size_t i = 0; i < 2; i++)
      EXPECT_EQ(out.streams[i].packets.size(), src.streams[i].packets.size()) << name;
  }
  size_t segments = 0, videoPackets = 0;
  for (; fs::exists(Dir + FormatText("seg%03zu.mkv", segments)); segments++)
    videoPackets += Summary(Dir + FormatText("seg%03zu.mkv", segments)).OfType(AVMEDIA_TYPE_VIDEO).at(0)->packets.size();
  EXPECT_GE(segments, 2u);
  EXPECT_EQ(videoPackets, src.OfType(AVMEDIA_TYPE_VIDEO).at(0)->packets.size());
}

// -shortest ends every stream with the one that ends first.
TEST_F(FFmpegMuxTest, ShortestEndsWithTheShortestStream) {
  TClipSpec video, audio;
  video.duration = 2.0;
  video.video.emplace_back();
  video.video[0].codec = "mpeg4";
  audio.duration = 1.0;
  audio.audio.emplace_back();
  audio.audio[0].codec = "aac";
  std::string err;
  ASSERT_EQ(MakeMediaClip(Dir + "v.mkv", video, &err), 0) << err;
  ASSERT_EQ(MakeMediaClip(Dir + "a.mkv", audio, &err), 0) << err;
  TTaskResult r = RunTask("-i " + QuoteCommandArg(Dir + "v.mkv") + " -i " + QuoteCommandArg(Dir + "a.mkv") +
                          " -map 0:v -map 1:a -c copy -shortest " + QuoteCommandArg(Dir + "out.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  EXPECT_FALSE(r.Fatal) << r.Log;
  const TMediaSummary sum = Summary(Dir + "out.mkv");
  SCOPED_TRACE(sum.Describe());
  ASSERT_EQ(sum.streams.size(), 2u);
  EXPECT_NEAR(sum.streams[0].Duration(), 1.0, 0.1);
  EXPECT_NEAR(sum.streams[1].Duration(), 1.0, 0.1);
}

// -fs ends the output without error once the file has reached the limit; the file is
// complete (an MP4 needs its trailer to be read at all).
TEST_F(FFmpegMuxTest, SizeLimitEndsTheFileWithItsTrailer) {
  const std::string in = Clip("in.mkv");
  const TMediaSummary src = Summary(in);
  TTaskResult r = RunTask("-i " + QuoteCommandArg(in) + " -c copy -fs 20000 " + QuoteCommandArg(Dir + "small.mp4"));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  EXPECT_FALSE(r.Fatal) << r.Log;
  const TMediaSummary out = Summary(Dir + "small.mp4");
  const size_t all = src.streams[0].packets.size() + src.streams[1].packets.size();
  const size_t got = out.streams.at(0).packets.size() + out.streams.at(1).packets.size();
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, all);
  EXPECT_GE(fs::file_size(Dir + "small.mp4"), 20000u);
}

// An encoded stream takes its source's duration as the muxer's hint: the AVI muxer sizes
// the space it keeps for its index from it (4,536 bytes without the hint, 4,120 for
// ten pictures with it).
TEST_F(FFmpegMuxTest, EncodedStreamGivesTheMuxerItsSourcesDuration) {
  const std::string in = Dir + "in.yuv";
  WriteFileBytes(in, std::string(size_t(352 * 288 * 3 / 2) * 10, '\x40'));
  const std::string out = Dir + "out.avi";
  TTaskResult r = RunTask("-f rawvideo -s 352x288 -pix_fmt yuv420p -i " + QuoteCommandArg(in) +
                          " -c rawvideo -pix_fmt bgr24 -f avi " + QuoteCommandArg(out));
  ASSERT_EQ(r.Parse, 0) << r.LastErrMsg << r.Log;
  EXPECT_FALSE(r.Fatal) << r.Log;
  const std::string data = ReadFileBytes(out);
  const size_t junk = data.find("JUNK");
  ASSERT_NE(junk, std::string::npos);
  ASSERT_LE(junk + 8, data.size());
  const auto byte = [&](size_t i) { return uint32_t(uint8_t(data[junk + 4 + i])); };
  EXPECT_EQ(byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24, 4120u);
  EXPECT_EQ(Summary(out).streams.at(0).packets.size(), 10u);
}

// A graph output fed by a loopback decoder has no known frame rate: its stream leaves the
// rate unset, and NUT, which writes the rate into its stream information, says "0/0".
TEST_F(FFmpegMuxTest, GraphOutputOfUnknownRateLeavesTheRateUnset) {
  const std::string in = Clip("in.mkv", 0.4);
  const std::string out = Dir + "out.nut";
  TTaskResult r = RunTask("-i " + QuoteCommandArg(in) +
                          " -map 0:v -c:v ffv1 -f null - -dec 0:0 -filter_complex "
                          "\"[0:v][dec:0]hstack[s]\" -map [s] -c:v ffv1 -f nut " +
                          QuoteCommandArg(out));
  ASSERT_EQ(r.Parse, 0) << r.LastErrMsg << r.Log;
  EXPECT_FALSE(r.Fatal) << r.Log;
  const std::string data = ReadFileBytes(out);
  const std::string key = "r_frame_rate";
  const size_t at = data.find(key);
  ASSERT_NE(at, std::string::npos);
  // the key, a type byte (-1: text), the text's length and the text
  ASSERT_LE(at + key.size() + 2, data.size());
  const size_t len = uint8_t(data[at + key.size() + 1]);
  EXPECT_EQ(data.substr(at + key.size() + 2, len), "0/0");
}

// A window that holds no packet: the file is written and reported empty; with
// -abort_on empty_output the run fails.
TEST_F(FFmpegMuxTest, EmptyOutputIsReported) {
  const std::string in = Clip("in.mkv", 1.0);
  TTaskResult r = RunTask("-i " + QuoteCommandArg(in) + " -c copy -ss 5 " + QuoteCommandArg(Dir + "empty.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  EXPECT_FALSE(r.Fatal);
  // nothing is encoded, so no encoder settings are to blame
  EXPECT_NE(r.Log.find("Output file is empty, nothing was encoded\n"), std::string::npos) << r.Log;
  r = RunTask("-abort_on empty_output -y -i " + QuoteCommandArg(in) + " -c copy -ss 5 " +
              QuoteCommandArg(Dir + "empty.mkv"));
  ASSERT_EQ(r.Parse, 0) << r.Log;
  EXPECT_TRUE(r.Fatal);
}

// An output that is one of the inputs under another name is refused before anything
// is written; the input stays as it was.
TEST_F(FFmpegMuxTest, OutputThatIsAnInputIsRefused) {
  const std::string in = Clip("in.mkv", 1.0);
  const uintmax_t size = fs::file_size(in);
  fs::create_symlink(in, Dir + "sym.mkv");
  fs::create_hard_link(in, Dir + "hard.mkv");
  char cwd[4096];
  ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
  ASSERT_EQ(chdir(Dir.c_str()), 0);
  for (const char *out : {"in.mkv", "./in.mkv", "sym.mkv", "hard.mkv"}) {
    SCOPED_TRACE(out);
    TTaskResult r = RunTask(std::string("-y -i in.mkv -c copy ") + out);
    EXPECT_EQ(r.Parse, AVERROR(EINVAL));
    EXPECT_NE(r.Log.find("same as Input #0 - exiting"), std::string::npos) << r.Log;
    EXPECT_EQ(fs::file_size(in), size);
  }
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(Summary(in).streams.size(), 2u);
}

// Options that a copied stream cannot take are refused with a plain message.
TEST_F(FFmpegMuxTest, CopiedStreamOptionErrors) {
  const std::string in = Clip("in.mkv", 1.0);
  struct {
    const char *Args;
    int Error;
    const char *Message;
  } cases[] = {
      {"-c copy -vf null", AVERROR(EINVAL), "Filtering and streamcopy cannot be used together."},
      {"-c copy -c:v nosuchcodec", AVERROR_ENCODER_NOT_FOUND, "Unknown encoder 'nosuchcodec'"},
      {"-c copy -aspect 0:1", AVERROR(EINVAL), "Invalid aspect ratio: 0:1"},
      {"-c copy -bsf:v nosuchbsf", AVERROR_BSF_NOT_FOUND, "Error parsing bitstream filter sequence 'nosuchbsf'"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.Args);
    TTaskResult r = RunTask("-y -i " + QuoteCommandArg(in) + " " + c.Args + " " + QuoteCommandArg(Dir + "out.mkv"));
    EXPECT_EQ(r.Parse, c.Error) << r.Log;
    EXPECT_NE(r.Log.find(c.Message), std::string::npos) << r.Log;
    EXPECT_FALSE(fs::exists(Dir + "out.mkv"));
  }
}

// A task stopped in the middle still finishes its output: the MP4 index is written by
// the trailer, so the file reads back with the packets muxed so far.
TEST_F(FFmpegMuxTest, StoppedTaskLeavesACompleteFile) {
  const std::string in = Clip("in.mkv", 3.0);
  TLogCollector log(llError);
  {
    TCustomFFmpeg task;
    ASSERT_EQ(task.ParseOptions("-re -i " + QuoteCommandArg(in) + " -c copy " + QuoteCommandArg(Dir + "stopped.mp4")),
              0);
    std::mutex lock;
    std::condition_variable written;
    bool someWritten = false;
    task.Fstats_period = 50000;
    task.FOnProgress = [&](TCustomFFmpeg *, int32_t, int32_t, int32_t, float, float, int64_t ASize, int64_t, int64_t) {
      std::lock_guard g(lock);
      someWritten = someWritten || ASize > 0;
      written.notify_all();
    };
    task.StartConvert(true);
    {
      std::unique_lock g(lock);
      ASSERT_TRUE(written.wait_for(g, std::chrono::seconds(20), [&] { return someWritten; }));
    }
    task.Stop(true);
    task.WaitForEnd();
  }
  const TMediaSummary out = Summary(Dir + "stopped.mp4");
  const auto video = out.OfType(AVMEDIA_TYPE_VIDEO);
  ASSERT_EQ(video.size(), 1u);
  EXPECT_GT(video[0]->packets.size(), 0u);
  EXPECT_LT(video[0]->packets.size(), 75u);
}
