// The decoder component: information of the common containers, images and image
// sequences; decoding every picture in order, audio at the asked format across a layout
// change; exact and key-frame seeks, stepping backwards, the end of the stream; a task's
// inputs described while the task holds them; bad input; seeded request storms.
#include "FFDecode.h"
#include "FFEncode.h"
#include "LogCollector.h"
#include "MediaFixtures.h"
#include "Storm.h"
#include "TaskRun.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string Dir;

// The component with its decoders on the tests' codec threads.
class TTestDecoder : public TRIRovider {
public:
  TTestDecoder() { SetDecoderThreads(TestCodecThreads); }
};

std::string Clip(const std::string &AName, const TClipSpec &ASpec) {
  const std::string path = Dir + AName;
  if (!fs::exists(path)) {
    std::string err;
    EXPECT_EQ(MakeMediaClip(path, ASpec, &err), 0) << AName << ": " << err;
  }
  return path;
}

// 3 s of 25 fps H.264 with B-frames and 12-frame GOPs, and AAC.
std::string SeekClip(const std::string &AExt) {
  TClipSpec spec = AVClipSpec(3.0);
  spec.video[0].gop = 12;
  if (AExt == "mp4" || AExt == "ts") {
    spec.video[0].codec = "libx264";
    spec.video[0].options = {{"preset", "superfast"}};
  } else
    spec.video[0].max_b_frames = 2;
  return Clip("seek." + AExt, spec);
}

// 3 s of 25 fps H.264 with B-frames and 25-picture GOPs, video only.
TClipSpec Gop25Spec() {
  TClipSpec spec = AVClipSpec(3.0, "libx264");
  spec.video[0].gop = 25;
  spec.video[0].options = {{"preset", "superfast"}};
  spec.audio.clear();
  return spec;
}

class FFDecodeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    EnsureLibAV();
    Dir = TestTempDir();
  }
};

} // namespace

// ---- Information ----

TEST_F(FFDecodeTest, InformationOfTheCommonContainers) {
  struct Case {
    const char *name;
    TClipSpec spec;
    int video, audio;
    const char *format;
  };
  TClipSpec tagged = AVClipSpec(2.0);
  tagged.metadata = {{"title", "Grüße aus Köln"}, {"comment", "line one\nline two"}};
  tagged.audio[0].tags.language = "ger";
  tagged.audio[0].tags.disposition = AV_DISPOSITION_DEFAULT;
  TClipSpec audioOnly = AVClipSpec(2.0);
  audioOnly.video.clear();
  const Case cases[] = {
      {"info.mp4", tagged, 1, 1, "mov,mp4,m4a,3gp,3g2,mj2"},
      {"info.mkv", tagged, 1, 1, "matroska,webm"},
      {"info.ts", AVClipSpec(2.0), 1, 1, "mpegts"},
      {"info.avi", AVClipSpec(2.0), 1, 1, "avi"},
      {"info.mp3", audioOnly, 0, 1, "mp3"},
      {"info.wav", audioOnly, 0, 1, "wav"},
  };
  TTestDecoder dec;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Clip(c.name, c.spec);
    ASSERT_TRUE(dec.LoadFile(path)) << dec.LastErrMsg();
    EXPECT_EQ(dec.FormatName(), c.format);
    EXPECT_EQ(dec.VideoStreamCount(), c.video);
    EXPECT_EQ(dec.AudioStreamCount(), c.audio);
    EXPECT_EQ(dec.FileSize(), int64_t(fs::file_size(path)));
    EXPECT_NEAR(dec.FileStreamInfo().Duration / 1e6, 2.0, 0.15);
    const TAudioStreamInfo a = dec.FirstAudioStreamInfo();
    EXPECT_EQ(a.Channels, 2);
    EXPECT_EQ(a.SampleRate, 44100);
    if (a.DurationScaled != -1) { // matroska keeps no stream durations
      EXPECT_GT(a.DurationScaled, 1800000);
    }
    const std::string text = dec.FileInfoText();
    EXPECT_NE(text.find("File Name: " + path + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nDuration: 00:00:0"), std::string::npos) << text;
    EXPECT_NE(text.find("  Stream #0"), std::string::npos) << text;
    if (c.video) {
      const TVideoStreamInfo v = dec.FirstVideoStreamInfo();
      EXPECT_EQ(v.Width, 320);
      EXPECT_EQ(v.Height, 240);
      EXPECT_EQ(v.FrameRate.num / std::max(v.FrameRate.den, 1), 25);
      EXPECT_NE(text.find("25 fps"), std::string::npos) << text;
    }
    if (c.spec.metadata.count("title")) {
      EXPECT_EQ(dec.FileStreamInfo().Title, "Grüße aus Köln");
      EXPECT_NE(text.find("\n  title           : Grüße aus Köln\n"), std::string::npos) << text;
      // A line feed in a value continues it on a line with an empty key.
      EXPECT_NE(text.find(": line one\n                  : line two\n"), std::string::npos) << text;
      EXPECT_NE(text.find("(ger), 1/"), std::string::npos) << text;
      EXPECT_NE(text.find("Audio: "), std::string::npos) << text;
      EXPECT_NE(text.find(" (default), start: 0.000000"), std::string::npos) << text;
      EXPECT_EQ(dec.FirstAudioStreamInfo().Language, "ger");
      dec.SetUTF8Metadata(false); // the bytes as 8-bit characters
      EXPECT_EQ(dec.FileStreamInfo().Title, "Gr\u00c3\u00bc\u00c3\u009fe aus K\u00c3\u00b6ln");
      dec.SetUTF8Metadata(true);
    }
  }
  // The programs of a transport stream.
  ASSERT_TRUE(dec.LoadFile(Dir + "info.ts"));
  EXPECT_EQ(dec.ProgramCount(), 1);
  EXPECT_EQ(dec.GetProgrames(0).nb_stream_indexes, 2u);
  EXPECT_NE(dec.FileInfoText().find("\nProgram 1 "), std::string::npos);
  EXPECT_EQ(dec.GetProgrames(3).id, -1);
  EXPECT_EQ(dec.LastErrMsg(), "program index #3 is invalid.");
}

// Names are bytes: a name that is not UTF-8 opens, reads back and goes into a task as it
// is. The information text is made for a terminal: what the file says reaches it without
// control characters (escape sequences would command the terminal), while the records
// keep the file's texts as they are.
TEST_F(FFDecodeTest, NamesStayBytesAndFileTextsAreSafeToShow) {
  const std::string escape = "\x1b]0;pwned\x07\x1b[2J";
  TClipSpec spec = AVClipSpec(1.0);
  spec.metadata = {{"title", escape + "Title"}, {"comment", "tab\there, c1 \xc2\x9b" "31m, raw \x9b."}};
  spec.audio[0].tags.metadata = {{"evil\x1bkey", "value\x1b[1A"}};
  spec.audio[0].tags.language = "e\x1b" "n";
  const std::string made = Clip("hostile.mkv", spec);
  const std::string latin1 = Dir + "hostile caf\xe9.mkv";
  fs::copy_file(made, latin1, fs::copy_options::overwrite_existing);

  TTestDecoder dec;
  ASSERT_TRUE(dec.LoadFile(latin1)) << dec.LastErrMsg();
  EXPECT_EQ(dec.FileName(), latin1);
  EXPECT_EQ(dec.FileSize(), int64_t(fs::file_size(latin1)));
  EXPECT_EQ(dec.FileStreamInfo().Title, escape + "Title");
  const std::string text = dec.FileInfoText();
  EXPECT_NE(text.find("File Name: " + Dir + "hostile caf\uFFFD.mkv\n"), std::string::npos) << text;
  EXPECT_NE(text.find("title           : ?]0;pwned??[2JTitle\n"), std::string::npos) << text;
  EXPECT_NE(text.find(": tab here, c1 ?31m, raw \uFFFD.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("EVIL?KEY        : value?[1A\n"), std::string::npos) << text; // matroska's upper case
  for (size_t i = 0; i < text.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    ASSERT_TRUE((c >= 0x20 && c != 0x7f) || c == '\n') << "byte " << int(c) << " at " << i << ": " << text;
    if (c == 0xc2 && i + 1 < text.size()) {
      ASSERT_GE(static_cast<unsigned char>(text[i + 1]), 0xa0) << "C1 control at " << i << ": " << text;
    }
  }
  ASSERT_TRUE(dec.DecodeAt(500000)) << dec.LastErrMsg();
  EXPECT_EQ(DrawnNumber(dec), 13);

  // The encoder component names its inputs as given too.
  TRORoderuz encoder;
  ASSERT_EQ(encoder.AddTask("-i \"" + latin1 + "\" -t 0.2 -f null -"), 0) << encoder.LastErrMsg();
  EXPECT_EQ(encoder.InputFilenames(0, 0), latin1);
}

TEST_F(FFDecodeTest, ImagesAndImageSequences) {
  TClipSpec one;
  one.format = "image2";
  one.duration = 0.04;
  one.video.emplace_back();
  one.video[0].codec = "png";
  one.format_options = {{"update", "1"}};
  const std::string image = Clip("still.png", one);
  TClipSpec seq = one;
  seq.duration = 0.4;
  seq.format_options.clear();
  Clip("seq%03d.png", seq);

  TTestDecoder dec;
  ASSERT_TRUE(dec.LoadFile(image)) << dec.LastErrMsg();
  EXPECT_EQ(dec.FormatName(), "png_pipe") ;
  EXPECT_EQ(dec.FirstVideoStreamInfo().Width, 320);
  ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
  EXPECT_EQ(DrawnNumber(dec), 0);

  ASSERT_TRUE(dec.LoadFile(Dir + "seq%03d.png", "-f image2")) << dec.LastErrMsg();
  EXPECT_EQ(dec.FormatName(), "image2");

  EXPECT_NE(dec.FileInfoText().find("Stream #0"), std::string::npos);
  for (int n = 0; n < 10; n++) {
    ASSERT_TRUE(dec.Decode(-1)) << n << ": " << dec.LastErrMsg();
    EXPECT_EQ(DrawnNumber(dec), n);
  }
  EXPECT_FALSE(dec.Seek(0));
  EXPECT_EQ(dec.LastErrMsg(), "\"image2\" format cannot to be seeked.");
}

// ---- Decoding ----

TEST_F(FFDecodeTest, DecodesEveryPictureInOrderToTheEndAndIntoBitmaps) {
  for (const char *ext : {"mp4", "mkv", "ts"}) {
    SCOPED_TRACE(ext);
    TTestDecoder dec;
    ASSERT_TRUE(dec.LoadFile(SeekClip(ext))) << dec.LastErrMsg();
    EXPECT_FALSE(dec.CopyToBitmap(*std::make_unique<TBitmap>()));
    EXPECT_EQ(dec.LastErrMsg(), "picture not ready, please decode first");
    int n = 0;
    int64_t last = -1;
    while (dec.Decode(-1)) {
      EXPECT_EQ(DrawnNumber(dec), n);
      EXPECT_GT(dec.FrameInfo().PTS, last);
      EXPECT_NEAR(dec.FrameInfo().PTS, n * 40000, 1000);
      last = dec.FrameInfo().PTS;
      n++;
    }
    // The pictures the decoder held at the end came out too.
    EXPECT_EQ(n, 75);
    EXPECT_TRUE(dec.Eof());
    EXPECT_EQ(dec.LastErrMsg(), "TRIRovider.Decode() for video: stream eof reached.");
    EXPECT_FALSE(dec.Decode(-1));
    ASSERT_TRUE(dec.Seek(0));
    EXPECT_FALSE(dec.Eof());
    ASSERT_TRUE(dec.DecodeAt(0));
    EXPECT_EQ(DrawnNumber(dec), 0);
    TBitmap bitmap;
    ASSERT_TRUE(dec.CopyToBitmap(bitmap)) << dec.LastErrMsg();
    EXPECT_EQ(bitmap.Width(), 320);
    EXPECT_EQ(bitmap.Height(), 240);
    EXPECT_EQ(ClipFrameNumber(bitmap.ScanLine(0), bitmap.Stride(), 320, 240, 4), 0);
  }
}

TEST_F(FFDecodeTest, VideoFiltersAndABadFilterText) {
  TTestDecoder dec;
  ASSERT_TRUE(dec.LoadFile(SeekClip("mkv")));
  dec.SetVideoFilters("hflip,hflip,scale=160:120");
  ASSERT_TRUE(dec.Decode(-1));
  EXPECT_EQ(dec.FrameInfo().Width, 160);
  EXPECT_EQ(DrawnNumber(dec), 0);
  TLogCollector log(llError);
  dec.SetVideoFilters("nosuchfilter=1");
  ASSERT_TRUE(dec.Decode(-1));
  EXPECT_EQ(dec.FrameInfo().Width, 320); // unfiltered
  EXPECT_EQ(dec.VideoFilters(), "");
  EXPECT_NE(log.Text().find("Error while configuring the filtergraph: nosuchfilter=1"), std::string::npos);
}

TEST_F(FFDecodeTest, AudioComesAtTheAskedFormatAcrossALayoutChange) {
  // Two MP3 parts back to back: mono at 22050 Hz, then stereo at 44100 Hz.
  TClipSpec mono;
  mono.duration = 1.0;
  mono.audio.emplace_back();
  mono.audio[0].codec = "libmp3lame";
  mono.audio[0].sample_rate = 22050;
  mono.audio[0].channels = 1;
  TClipSpec stereo = mono;
  stereo.audio[0].sample_rate = 44100;
  stereo.audio[0].channels = 2;
  const std::string a = Clip("mono.mp3", mono), b = Clip("stereo.mp3", stereo);
  const std::string joined = Dir + "joined.mp3";
  {
    std::ofstream out(joined, std::ios::binary);
    out << std::ifstream(a, std::ios::binary).rdbuf() << std::ifstream(b, std::ios::binary).rdbuf();
  }
  TLogCollector log(llInfo);
  TTestDecoder dec;
  ASSERT_TRUE(dec.LoadFile(joined)) << dec.LastErrMsg();
  dec.SetDesireAudioSampleRate(48000);
  dec.SetDesireAudioChannels(6);
  int64_t bytes = 0;
  while (dec.DecodeAudio(-1)) {
    const TWaveInfo &w = dec.WaveInfo();
    ASSERT_EQ(w.Channels, 6);
    ASSERT_EQ(w.SampleRate, 48000);
    ASSERT_EQ(w.BytesPerSample, 2);
    ASSERT_EQ(w.Size % 12, 0);
    bytes += w.Size;
  }
  EXPECT_NEAR(double(bytes) / (48000 * 12), 2.0, 0.1);
  EXPECT_NE(log.Text().find("Audio stream #0 frame changed from 22050 Hz fltp 1 channels to "),
            std::string::npos)
      << log.Text();

  // The blocks are interleaved: a planar format is refused with a message (it took the
  // process down inside the resampler) and a packed one is taken.
  ASSERT_TRUE(dec.LoadFile(b));
  for (const AVSampleFormat fmt : {AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_FLT}) {
    SCOPED_TRACE(fmt);
    const bool planar = fmt != AV_SAMPLE_FMT_FLT;
    dec.SetDesireAudioSampleFormat(fmt);
    EXPECT_EQ(dec.DesireAudioSampleFormat(), planar ? AV_SAMPLE_FMT_S16 : fmt);
    if (planar) {
      const std::string name = fmt == AV_SAMPLE_FMT_FLTP ? "fltp" : "s16p";
      EXPECT_NE(dec.LastErrMsg().find("audio sample format " + name + " cannot be desired"), std::string::npos)
          << dec.LastErrMsg();
    }
    ASSERT_TRUE(dec.DecodeAudio(-1)) << dec.LastErrMsg();
    EXPECT_EQ(dec.WaveInfo().BytesPerSample, planar ? 2 : 4);
  }
  dec.SetDesireAudioSampleFormat(AV_SAMPLE_FMT_S16);

  // ReadAudio hands a block out in pieces; without a buffer it only counts.
  ASSERT_TRUE(dec.LoadFile(b));
  dec.SetDesireAudioChannels(2);
  dec.SetDesireAudioSampleRate(44100);
  ASSERT_TRUE(dec.DecodeAudio(-1)); // the first frame is cut by the encoder's delay
  ASSERT_EQ(dec.ReadAudio(nullptr, 1000, -1), 1000);
  const int block = dec.WaveInfo().Size;
  ASSERT_EQ(block, 4608); // one MP3 frame of 1152 samples
  EXPECT_EQ(dec.WaveInfo().Duration, 26122);
  uint8_t buf[1000];
  int got = 0;
  for (int i = 0; i < 5; i++)
    got += dec.ReadAudio(buf, 1000, -1);
  EXPECT_EQ(got, block);
}

// A header with an absurd sample rate is refused with a message instead of building a
// resampler filter of gigabytes.
TEST_F(FFDecodeTest, AnAbsurdSampleRateIsRefusedNotResampled) {
  const std::string path = Dir + "absurd-rate.wav";
  {
    auto le = [](std::string &AOut, uint32_t AValue, int ABytes) {
      for (int i = 0; i < ABytes; i++)
        AOut += char(AValue >> (8 * i));
    };
    const uint32_t rate = 50000000, samples = 4096;
    std::string wav = "RIFF";
    le(wav, 36 + samples * 2, 4);
    wav += "WAVEfmt ";
    le(wav, 16, 4);
    le(wav, 1, 2); // PCM
    le(wav, 1, 2); // mono
    le(wav, rate, 4);
    le(wav, rate * 2, 4);
    le(wav, 2, 2);
    le(wav, 16, 2);
    wav += "data";
    le(wav, samples * 2, 4);
    wav.append(samples * 2, '\x10');
    std::ofstream(path, std::ios::binary) << wav;
  }
  TRIRovider dec;
  ASSERT_TRUE(dec.LoadFile(path)) << dec.LastErrMsg();
  dec.SetDesireAudioSampleRate(44100);
  uint8_t buffer[4096];
  EXPECT_LT(dec.ReadAudio(buffer, sizeof(buffer)), 0);
  EXPECT_NE(dec.LastErrMsg().find("cannot be resampled"), std::string::npos) << dec.LastErrMsg();
  dec.SetDesireAudioSampleRate(50000000); // the stream's own rate: read as it is
  ASSERT_TRUE(dec.LoadFile(path)) << dec.LastErrMsg();
  EXPECT_GT(dec.ReadAudio(buffer, sizeof(buffer)), 0) << dec.LastErrMsg();
}

// The resampler's delayed samples: the end of the stream gives them, and a seek drops
// them (the block after a seek is the same whatever was decoded before).
TEST_F(FFDecodeTest, TheResamplerIsFlushedAtTheEndAndOnSeeks) {
  TClipSpec spec;
  spec.duration = 1.0;
  spec.audio.emplace_back();
  spec.audio[0].codec = "pcm_s16le";
  const std::string wav = Clip("tone.wav", spec);
  const auto samples = [&](int ARate) {
    TTestDecoder dec;
    EXPECT_TRUE(dec.LoadFile(wav));
    dec.SetDesireAudioSampleRate(ARate);
    int64_t bytes = 0;
    while (dec.DecodeAudio(-1))
      bytes += dec.WaveInfo().Size;
    return bytes / 4;
  };
  const int64_t source = samples(44100);
  EXPECT_EQ(source, 44100);
  for (const int rate : {48000, 22050, 8000}) {
    SCOPED_TRACE(rate);
    EXPECT_NEAR(double(samples(rate)), double(source) * rate / 44100, 2.0);
  }

  const auto afterSeek = [&](int ABlocksBefore) {
    TTestDecoder dec;
    EXPECT_TRUE(dec.LoadFile(wav));
    dec.SetDesireAudioSampleRate(48000);
    for (int i = 0; i < ABlocksBefore; i++)
      EXPECT_TRUE(dec.DecodeAudio(-1));
    EXPECT_TRUE(dec.Seek(500000, sfBackward)) << dec.LastErrMsg();
    EXPECT_TRUE(dec.DecodeAudio(-1)) << dec.LastErrMsg();
    return std::string(reinterpret_cast<const char *>(dec.WaveInfo().Buffer), size_t(dec.WaveInfo().Size));
  };
  const std::string fresh = afterSeek(0);
  ASSERT_FALSE(fresh.empty());
  EXPECT_TRUE(afterSeek(3) == fresh);
}

// Filters that hold pictures back (yadif gives a picture when the next one came) label
// each picture with its own time, and the end of the stream brings the last ones out.
// After a change of the picture size the user's graph is built again, also without
// automatic rotation.
// Audio read on its own passes over the video packets between its blocks: the next
// picture is the next key frame's, whole, never one decoded across the gap; also when no
// picture was decoded before.
TEST_F(FFDecodeTest, APictureAfterAudioReadsStartsAtAKeyFrame) {
  TClipSpec spec = AVClipSpec(3.0, "mpeg4", "", 160, 120);
  spec.video[0].gop = 5;
  for (const bool pictureFirst : {true, false}) {
    SCOPED_TRACE(pictureFirst);
    TRIRovider dec;
    ASSERT_TRUE(dec.LoadFile(Clip("gap.mp4", spec))) << dec.LastErrMsg();
    if (pictureFirst) {
      ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
      EXPECT_EQ(DrawnNumber(dec), 0);
    }
    uint8_t buffer[4096];
    for (int i = 0; i < 20; i++) // about half a second
      ASSERT_GT(dec.ReadAudio(buffer, sizeof(buffer)), 0) << dec.LastErrMsg();
    ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
    const int number = DrawnNumber(dec);
    EXPECT_GT(number, 0);
    EXPECT_EQ(number % 5, 0) << number;
    EXPECT_TRUE(dec.FrameInfo().IsKeyFrame);
    EXPECT_EQ(dec.FrameInfo().PTS, number * 40000);
  }
}

TEST_F(FFDecodeTest, FilteredPicturesKeepTheirTimesAndTheGraphFollowsSizeChanges) {
  for (const char *filters : {"yadif", "yadif,scale=160:120"}) {
    SCOPED_TRACE(filters);
    TTestDecoder dec;
    ASSERT_TRUE(dec.LoadFile(SeekClip("mkv")));
    dec.SetVideoFilters(filters);
    int n = 0;
    while (dec.Decode(-1)) {
      EXPECT_EQ(DrawnNumber(dec), n);
      EXPECT_NEAR(dec.FrameInfo().PTS, n * 40000, 1000);
      n++;
    }
    EXPECT_EQ(n, 75);
    for (const int frame : {25, 0, 49, 74}) {
      ASSERT_TRUE(dec.DecodeAt(frame * 40000)) << dec.LastErrMsg();
      EXPECT_EQ(DrawnNumber(dec), frame);
      EXPECT_NEAR(dec.FrameInfo().PTS, frame * 40000, 1000);
    }
  }

  // Two MPEG-1 video streams back to back: 320x240, then 160x120.
  TClipSpec large;
  large.duration = 0.4;
  large.format = "mpeg1video";
  large.video.emplace_back();
  large.video[0].codec = "mpeg1video";
  TClipSpec small = large;
  small.video[0].width = 160;
  small.video[0].height = 120;
  const std::string joined = Dir + "sizes.m1v";
  {
    std::ofstream out(joined, std::ios::binary);
    out << std::ifstream(Clip("large.m1v", large), std::ios::binary).rdbuf()
        << std::ifstream(Clip("small.m1v", small), std::ios::binary).rdbuf();
  }
  for (const char *options : {"", "-noautorotate"}) {
    SCOPED_TRACE(options);
    TTestDecoder dec;
    ASSERT_TRUE(dec.LoadFile(joined, options)) << dec.LastErrMsg();
    dec.SetVideoFilters("scale=80:60");
    int n = 0;
    while (dec.Decode(-1)) {
      EXPECT_EQ(dec.FrameInfo().Width, 80) << n;
      n++;
    }
    EXPECT_GT(n, 15);
  }
}

// ---- Seeking ----

TEST_F(FFDecodeTest, ExactAndKeyFrameSeeks) {
  const double times[] = {0.0, 0.5, 0.52, 1.0, 1.44, 1.95, 2.96};
  for (const char *ext : {"mp4", "mkv", "ts"}) {
    SCOPED_TRACE(ext);
    TTestDecoder dec;
    ASSERT_TRUE(dec.LoadFile(SeekClip(ext))) << dec.LastErrMsg();
    for (double t : times) {
      SCOPED_TRACE(t);
      const int64_t us = int64_t(t * 1e6);
      const int frame = int(std::ceil(t * 25 - 1e-6));
      ASSERT_TRUE(dec.DecodeAt(us)) << dec.LastErrMsg();
      EXPECT_EQ(DrawnNumber(dec), frame);
      EXPECT_GE(dec.FrameInfo().PTS, us - 1000);
      const bool ts = std::string(ext) == "ts";
      if (ts && t > 2.4) // no key frame follows where the demuxer lands
        continue;
      ASSERT_TRUE(dec.Seek(us, sfBackward));
      ASSERT_TRUE(dec.Decode(-1));
      EXPECT_TRUE(dec.FrameInfo().IsKeyFrame);
      // Without an index the demuxer lands near the time, and the decoder begins at the
      // next key frame.
      if (!ts) {
        EXPECT_EQ(DrawnNumber(dec), frame / 12 * 12);
      }
    }
    // Past the end.
    EXPECT_FALSE(dec.DecodeAt(10000000));
    EXPECT_EQ(dec.LastErrMsg(), "TRIRovider.DecodeAt(): stream eof reached.");
  }
}

TEST_F(FFDecodeTest, StepsBackwardsAcrossKeyFrames) {
  TTestDecoder dec;
  ASSERT_TRUE(dec.LoadFile(SeekClip("mp4")));
  ASSERT_TRUE(dec.DecodeAt(13 * 40000));
  ASSERT_EQ(DrawnNumber(dec), 13);
  for (int expected : {12, 11, 10}) { // 12 is a key frame
    ASSERT_TRUE(dec.DecodePreviousFrame(-1)) << dec.LastErrMsg();
    EXPECT_EQ(DrawnNumber(dec), expected);
  }
  ASSERT_TRUE(dec.DecodePreviousKeyFrame(-1));
  EXPECT_EQ(DrawnNumber(dec), 0);
  ASSERT_TRUE(dec.DecodePreviousKeyFrame(-1)); // at the first key frame it stays there
  EXPECT_EQ(DrawnNumber(dec), 0);
  ASSERT_TRUE(dec.DecodeNextKeyFrame(-1));
  EXPECT_EQ(DrawnNumber(dec), 12);
}

// Every picture as a full decode gives it: time, key flag, drawn number.
struct TRefPicture {
  int64_t pts;
  bool key;
  int number;
};

std::vector<TRefPicture> FullDecode(const std::string &APath) {
  TTestDecoder dec;
  std::vector<TRefPicture> list;
  EXPECT_TRUE(dec.LoadFile(APath)) << dec.LastErrMsg();
  while (dec.Decode(-1))
    list.push_back({dec.FrameInfo().PTS, dec.FrameInfo().IsKeyFrame, DrawnNumber(dec)});
  return list;
}

// H.264 with B-frames and 25-picture GOPs in the containers whose seeking lands off the
// mark: an MP4 cut by stream copy inside a GOP (its first pictures are no key frames),
// MPEG-TS (no index), raw H.264 (no seeking by time), a transport stream with a single
// key frame, and an MP4 under a name that is not UTF-8. Every step is checked against a
// full decode, and decoding goes on from each answer with the picture after it.
TEST_F(FFDecodeTest, StepsAndExactSeeksAnswerTheAdjacentPictures) {
  const TClipSpec spec = Gop25Spec();
  const std::string mp4 = Clip("gop25.mp4", spec);
  TClipSpec single = spec;
  single.video[0].gop = 1000;
  const std::string trimmed = Dir + "trimmed.mp4";
  if (!fs::exists(trimmed)) {
    const TTaskResult r = RunTask("-ss 1.1 -i " + mp4 + " -c copy -y " + trimmed);
    ASSERT_EQ(r.Parse, 0) << r.LastErrMsg;
    ASSERT_FALSE(r.Fatal) << r.Log;
  }
  const std::string latin1 = Dir + "caf\xe9.mp4";
  fs::copy_file(mp4, latin1, fs::copy_options::overwrite_existing);
  const std::string files[] = {trimmed, Clip("gop25.ts", spec), Clip("gop25.h264", spec), Clip("single.ts", single),
                               latin1};
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    const std::vector<TRefPicture> ref = FullDecode(file);
    ASSERT_GT(ref.size(), 40u);
    const int n = int(ref.size());
    TTestDecoder dec;
    ASSERT_TRUE(dec.LoadFile(file)) << dec.LastErrMsg();
    // The answer of a step must be ref[AExpected], and the next picture must follow it.
    const auto check = [&](bool AOk, int AExpected, const char *AStep, int AFrom) {
      SCOPED_TRACE(std::string(AStep) + " from " + std::to_string(AFrom));
      ASSERT_TRUE(AOk) << dec.LastErrMsg();
      EXPECT_EQ(DrawnNumber(dec), ref[AExpected].number);
      EXPECT_EQ(dec.FrameInfo().PTS, ref[AExpected].pts);
      if (AExpected + 1 < n) {
        ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg();
        EXPECT_EQ(DrawnNumber(dec), ref[AExpected + 1].number);
      }
    };
    for (int i = 0; i < n; i++) {
      // Around the key frames, and a few pictures inside the GOPs.
      if (i % 25 > 1 && i % 25 < 24 && i % 9 != 4 && i != n - 1)
        continue;
      int prevKey = 0, nextKey = -1;
      for (int j = 0; j < i; j++)
        if (ref[j].key)
          prevKey = j;
      for (int j = n - 1; j > i; j--)
        if (ref[j].key)
          nextKey = j;
      // Just after the time of the picture before: the first one at or after it counts.
      check(dec.DecodeAt(i ? ref[i - 1].pts + 1 : 0), i, "DecodeAt", i);
      check(dec.DecodeAt(ref[i].pts) && dec.DecodePreviousFrame(), std::max(i - 1, 0), "DecodePreviousFrame", i);
      check(dec.DecodeAt(ref[i].pts) && dec.DecodePreviousKeyFrame(), prevKey, "DecodePreviousKeyFrame", i);
      ASSERT_TRUE(dec.DecodeAt(ref[i].pts));
      if (nextKey >= 0)
        check(dec.DecodeNextKeyFrame(), nextKey, "DecodeNextKeyFrame", i);
      else {
        // In the last GOP: the end, and the picture stays where it was.
        EXPECT_FALSE(dec.DecodeNextKeyFrame()) << i;
        EXPECT_EQ(dec.LastErrMsg(), "TRIRovider.DecodeNextKeyFrame(): stream eof reached.");
        EXPECT_EQ(DrawnNumber(dec), ref[i].number);
      }
    }
  }
}

// Raw H.264 through a socket: no seek works, and a time ahead of where the input is comes
// by reading on; a time behind it cannot come.
TEST_F(FFDecodeTest, AnInputThatCannotSeekIsReadOnToATimeAhead) {
  std::ifstream in(Clip("gop25.h264", Gop25Spec()), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The writer stops when the reading end is shut.
  struct TSocketWriter {
    int sv[2] = {-1, -1};
    std::thread thread;
    ~TSocketWriter() {
      shutdown(sv[0], SHUT_RDWR);
      if (thread.joinable())
        thread.join();
      close(sv[0]);
    }
  } w;
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, w.sv), 0);
  w.thread = std::thread([&] {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = send(w.sv[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0)
        break;
      done += size_t(n);
    }
    close(w.sv[1]);
  });
  TTestDecoder dec;
  ASSERT_TRUE(dec.LoadFile("pipe:" + std::to_string(w.sv[0]), "-f h264")) << dec.LastErrMsg();
  for (const int frame : {25, 26, 60}) {
    ASSERT_TRUE(dec.DecodeAt(frame * 40000)) << dec.LastErrMsg();
    EXPECT_EQ(DrawnNumber(dec), frame);
  }
  EXPECT_FALSE(dec.DecodeAt(400000));
  EXPECT_EQ(dec.LastErrMsg(), "TRIRovider.Seek(): could not seek to position 0.400 seconds");
  ASSERT_TRUE(dec.Decode(-1)) << dec.LastErrMsg(); // the input is where it was
  EXPECT_EQ(DrawnNumber(dec), 61);
  dec.CloseFile();
}

TEST_F(FFDecodeTest, SeeksInFilesWithoutAnIndex) {
  TClipSpec audioOnly = AVClipSpec(3.0);
  audioOnly.video.clear();
  TTestDecoder dec;
  ASSERT_TRUE(dec.LoadFile(Clip("seek.mp3", audioOnly)));
  ASSERT_TRUE(dec.Seek(2000000, sfBackward));
  ASSERT_TRUE(dec.DecodeAudio(-1));
  EXPECT_NEAR(dec.WaveInfo().PTS / 1e6, 2.0, 0.1);
  EXPECT_GE(dec.Position(), 0);
}

// ---- A task's inputs ----

TEST_F(FFDecodeTest, ATasksInputsAreDescribedWhileTheTaskHoldsThem) {
  const std::string in = SeekClip("mkv");
  TRORoderuz encoder;
  ASSERT_EQ(encoder.AddTask("-i " + in + " -t 0.2 -f null -"), 0) << encoder.LastErrMsg();
  TRIRovider *dec = encoder.Decoders(0, 0);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(encoder.Decoders(0, 1), nullptr);
  EXPECT_EQ(dec->FileHandle(), encoder.InputFiles(0, 0));
  EXPECT_EQ(dec->StreamCount(), 2);
  EXPECT_NE(dec->FileInfoText().find("Stream #1"), std::string::npos);
  // Information only: decoding refuses a context the component did not open.
  EXPECT_THROW(dec->Decode(-1), FFmpegException);
  EXPECT_EQ(dec->LastErrMsg(), "file cannot be seeked, handle is readonly.");
  encoder.Start(0);
  EXPECT_EQ(dec->FileHandle(), nullptr);
  EXPECT_EQ(dec->StreamCount(), -1);
  EXPECT_EQ(dec->FileInfoText(), "");
}

// ---- Bad input ----

TEST_F(FFDecodeTest, BadInputGivesAMessageNeverACrash) {
  const std::string good = SeekClip("mp4");
  const std::string zero = Dir + "zero.mp4", truncated = Dir + "truncated.mp4";
  std::ofstream(zero).close();
  fs::copy_file(good, truncated, fs::copy_options::overwrite_existing);
  fs::resize_file(truncated, fs::file_size(good) / 2);
  struct Case {
    std::string path, options, message;
  };
  const Case opening[] = {
      {Dir + "missing.mp4", "", Dir + "missing.mp4: No such file or directory"},
      {zero, "", zero + ": Invalid data found when processing input"},
      {Dir, "", ""},
      {truncated, "", ""},
      {good, "-f nosuchformat", "Unknown input format: nosuchformat"},
      {good, "-nosuchoption 1", ""},
  };
  TLogCollector log(llInfo);
  TTestDecoder dec;
  for (const Case &c : opening) {
    SCOPED_TRACE(c.path + " " + c.options);
    EXPECT_FALSE(dec.LoadFile(c.path, c.options));
    EXPECT_FALSE(dec.LastErrMsg().empty());
    if (!c.message.empty()) {
      EXPECT_EQ(dec.LastErrMsg(), c.message);
    }
    EXPECT_EQ(dec.StreamCount(), -1);
    EXPECT_EQ(dec.FileHandle(), nullptr);
    EXPECT_NE(log.Text().find(dec.LastErrMsg().substr(0, dec.LastErrMsg().find('\r'))), std::string::npos);
  }
  // The options of a load that failed stay with it: the next load starts from none.
  const std::string raw = Dir + "missing.yuv";
  for (const char *options : {"-f rawvideo -video_size 320x240", "-f nosuchformat", "-f mpegts"}) {
    SCOPED_TRACE(options);
    EXPECT_FALSE(dec.LoadFile(raw, options));
    ASSERT_TRUE(dec.LoadFile(good)) << dec.LastErrMsg();
    EXPECT_EQ(dec.FormatName(), "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_EQ(dec.FirstVideoStreamInfo().Width, 320);
  }

  // Queries without a file and with bad indexes.
  dec.CloseFile();
  EXPECT_EQ(dec.FileStreamInfo().StartTime, AV_NOPTS_VALUE);
  EXPECT_EQ(dec.LastErrMsg(), "file not loaded.");
  EXPECT_EQ(dec.GetPosition(), -1);
  EXPECT_FALSE(dec.Decode(-1));
  ASSERT_TRUE(dec.LoadFile(good, "-framerate 5"));
  EXPECT_NE(log.Text().find("Option framerate not found, ignored."), std::string::npos);
  EXPECT_EQ(dec.GetVideoStreamInfos(5).Width, -1);
  EXPECT_EQ(dec.LastErrMsg(), "stream index #5 is invalid.");
  EXPECT_EQ(dec.GetAudioStreamInfos(0).Channels, -1);
  EXPECT_EQ(dec.LastErrMsg(), "stream #0 is not audio stream.");
  EXPECT_FALSE(dec.Decode(7));
  EXPECT_EQ(dec.LastErrMsg(), "stream index #7 is invalid.");
  EXPECT_FALSE(dec.Seek(-1000000));
  EXPECT_EQ(dec.LastErrMsg(), "TRIRovider.Seek(): could not seek to position -1.000 seconds");
  EXPECT_FALSE(dec.DecodeAt(-1000000));
  TClipSpec audioOnly = AVClipSpec(2.0);
  audioOnly.video.clear();
  ASSERT_TRUE(dec.LoadFile(Clip("info.wav", audioOnly)));
  EXPECT_FALSE(dec.Decode(-1));
  EXPECT_EQ(dec.LastErrMsg(), "no video stream.");
  EXPECT_EQ(dec.GetSubtitleStreamInfos(-1).SubFormat, -1);
  EXPECT_EQ(dec.LastErrMsg(), "no subtitle stream.");
}

// Seeded random seeks, steps, audio reads and loads over clips of several containers and
// key-frame intervals (see TDecoderStorm), every picture checked by the number drawn into
// it. A failure names its seed: TELVANE_STORM_SEED=<seed> replays it. The fourth seed
// asks for the next key frame after a picture request that audio reads had sent to the end.
TEST_F(FFDecodeTest, RequestStormsAnswerTheDrawnPictures) {
  TDecoderStorm storm(Dir);
  for (const uint64_t seed : StormSeeds({1, 2, 3, 13974912623136204310ull})) {
    TStormCounts counts;
    storm.Run(seed, StormRounds(12, 4), counts);
    for (const std::string &finding : counts.Findings)
      ADD_FAILURE() << finding;
    if (!counts.Findings.empty())
      ADD_FAILURE() << "replay with TELVANE_STORM_SEED=" << seed;
  }
}
