// Media clips made by the libraries for other suites: every container reads back with
// the streams, counts and timestamps asked for; the frame number drawn into each picture
// survives lossy coding and scaling; the extras (tags, chapters, dispositions,
// subtitles, data, attachments) arrive; a failed clip leaves no file.
#include "FFmpegHeader.h"
#include "MediaFixtures.h"
#include "SwScaleStubs.h"
#include "TestSupport.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

// Each empty string in video or audio still adds a stream, with the container's default encoder,
// while an empty list adds no stream of that kind.
struct TCase {
  const char *file;
  const char *format;
  std::vector<const char *> video, audio; // encoder names ("" = container default)
  std::vector<const char *> expect;       // decoder names read back, in stream order
};

// Only the codec is set; every other field keeps the default of TClipVideo.
TClipVideo Video(const char *ACodec) {
  TClipVideo v;
  v.codec = ACodec;
  return v;
}

TClipAudio Audio(const char *ACodec) {
  TClipAudio a;
  a.codec = ACodec;
  return a;
}

// Language and disposition flags for one stream; the metadata map stays empty unless the caller
// fills it afterwards.
TClipStreamTags Tags(const char *ALanguage, int ADisposition) {
  TClipStreamTags t;
  t.language = ALanguage;
  t.disposition = ADisposition;
  return t;
}

// Streams are added in list order, all video before any audio, which is why each case's expect
// list names the video decoders first.
TClipSpec SpecOf(const TCase &ACase) {
  TClipSpec spec;
  spec.format = ACase.format;
  for (const char *v : ACase.video)
    spec.video.push_back(Video(v));
  for (const char *a : ACase.audio)
    spec.audio.push_back(Audio(a));
  return spec;
}

TEST(MediaFixturesTest, EveryContainerReadsBackWithItsStreamsAndCounts) {
  EnsureLibAV();
  // The expect column records what the libraries actually produced, so an empty encoder name is
  // checked through the decoder it reads back as, for example mp4 with defaults giving h264 and
  // aac, and avi giving mpeg4 and mp3.
  const TCase cases[] = {
      {"clip.mp4", "", {""}, {""}, {"h264", "aac"}},
      {"clip.mkv", "", {"mpeg4"}, {"libmp3lame"}, {"mpeg4", "mp3"}},
      {"clip.ts", "mpegts", {"mpeg2video"}, {"mp2"}, {"mpeg2video", "mp2"}},
      {"clip.mov", "", {"mpeg4"}, {"pcm_s16le"}, {"mpeg4", "pcm_s16le"}},
      {"clip.avi", "", {""}, {""}, {"mpeg4", "mp3"}},
      {"clip.mka", "matroska", {}, {"aac", "mp2"}, {"aac", "mp2"}},
      {"clip.mp3", "", {}, {""}, {"mp3"}},
      {"clip.wav", "", {}, {""}, {"pcm_s16le"}},
      {"clip.bin", "mkv", {"mpeg4"}, {}, {"mpeg4"}},
  };
  // Paths are formed by plain concatenation, so the directory string has to end in a separator.
  std::string dir = TestTempDir();
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = dir + c.file, err;
    ASSERT_EQ(MakeMediaClip(path, SpecOf(c), &err), 0) << err;
    TMediaSummary sum;
    ASSERT_EQ(ReadMediaSummary(path, sum, &err), 0) << err;
    // A second trace puts the whole read-back summary into any failure message below.
    SCOPED_TRACE(sum.Describe());
    // This is an assertion because the loop below indexes sum.streams by the expected count.
    ASSERT_EQ(sum.streams.size(), c.expect.size());
    for (size_t i = 0; i < c.expect.size(); i++)
      EXPECT_EQ(sum.streams[i].codec, c.expect[i]);
    for (const TStreamSummary *v : sum.OfType(AVMEDIA_TYPE_VIDEO)) {
      EXPECT_EQ(v->width, 320);
      EXPECT_EQ(v->height, 240);
      // At 25 frames per second over 2 s there are 50 frames; with a key frame every 12 they fall
      // on frames 0, 12, 24, 36 and 48, which gives the 5 below.
      EXPECT_EQ(v->packets.size(), 50u); // 2 s at 25 frames per second
      EXPECT_EQ(v->key_packets, 5);      // a key frame every 12 frames
      EXPECT_NEAR(v->Duration(), 2.0, 0.05);
      EXPECT_TRUE(v->packets[0].key);
    }
    for (const TStreamSummary *a : sum.OfType(AVMEDIA_TYPE_AUDIO)) {
      EXPECT_EQ(a->sample_rate, 44100);
      EXPECT_EQ(a->channels, 2);
      EXPECT_NEAR(a->Duration(), 2.0, 0.1);
    }
    // The container duration is in microseconds, hence the division, and it may cover the longest
    // stream, so its tolerance is wider than the per-stream ones.
    EXPECT_NEAR(sum.duration / 1e6, 2.0, 0.15);
  }
}

// Decodes the first video stream of APath, optionally scaled to AWidth x AHeight in
// AFormat, and gives the frame number read from each picture.
std::vector<int> FrameNumbers(const std::string &APath, int AWidth = 0, int AHeight = 0,
                              AVPixelFormat AFormat = AV_PIX_FMT_NONE) {
  // On any failure to open or set up, the function returns what it has so far, an empty list, so
  // the caller's comparison fails with a readable difference instead of crashing.
  std::vector<int> numbers;
  AVFormatContext *ic = nullptr;
  if (ff::avformat_open_input(&ic, APath.c_str(), nullptr, nullptr) < 0)
    return numbers;
  // The smart pointer holds the address of ic because avformat_close_input takes a pointer to the
  // pointer; it closes the input on every return after the open succeeded.
  std::unique_ptr<AVFormatContext *, void (*)(AVFormatContext **)> closeIn(&ic, ff::avformat_close_input);
  int si = ff::av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (si < 0)
    return numbers;
  AVCodecContext *dec = ff::avcodec_alloc_context3(ff::avcodec_find_decoder(ic->streams[si]->codecpar->codec_id));
  std::unique_ptr<AVCodecContext *, void (*)(AVCodecContext **)> freeDec(&dec, ff::avcodec_free_context);
  if (ff::avcodec_parameters_to_context(dec, ic->streams[si]->codecpar) < 0 ||
      ff::avcodec_open2(dec, dec->codec, nullptr) < 0)
    return numbers;
  TAVPacketPtr pkt(ff::av_packet_alloc());
  TAVFramePtr frame(ff::av_frame_alloc()), scaled(ff::av_frame_alloc());
  SwsContext *sws = nullptr;
  // Drains every frame the decoder has ready; without a target format the number is read from the
  // decoded picture as it is.
  auto take = [&]() {
    while (ff::avcodec_receive_frame(dec, frame.get()) >= 0) {
      if (AFormat == AV_PIX_FMT_NONE) {
        numbers.push_back(ClipFrameNumber(frame.get()));
        continue;
      }
      // The cached context is reused while the source and target parameters stay the same, so one
      // context serves the whole stream and is freed once at the end.
      sws = ff::sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), AWidth, AHeight,
                                     AFormat, SWS_BICUBIC, nullptr, nullptr, nullptr);
      // The previous buffers are released before the fields are set, because av_frame_get_buffer
      // allocates into a frame that holds none.
      ff::av_frame_unref(scaled.get());
      scaled->format = AFormat;
      scaled->width = AWidth;
      scaled->height = AHeight;
      // A failure here leaves only this drain; later packets still call take.
      if (!sws || ff::av_frame_get_buffer(scaled.get(), 0) < 0)
        return;
      ff::sws_scale(sws, frame->data, frame->linesize, 0, frame->height, scaled->data, scaled->linesize);
      numbers.push_back(ClipFrameNumber(scaled.get()));
    }
  };
  // Packets of other streams are released without decoding.
  while (ff::av_read_frame(ic, pkt.get()) >= 0) {
    if (pkt->stream_index == si && ff::avcodec_send_packet(dec, pkt.get()) >= 0)
      take();
    ff::av_packet_unref(pkt.get());
  }
  // A null packet puts the decoder into draining mode, so pictures it still holds back, such as
  // those reordered by B-frames, come out in the final take.
  ff::avcodec_send_packet(dec, nullptr);
  take();
  ff::sws_freeContext(sws);
  return numbers;
}

// Sequence(3) is {0, 1, 2}, matching drawn frame numbers that start at 0.
std::vector<int> Sequence(int ACount) {
  std::vector<int> v(size_t(ACount), 0);
  for (int i = 0; i < ACount; i++)
    v[size_t(i)] = i;
  return v;
}

TEST(MediaFixturesTest, FrameNumbersSurviveCodingScalingAndPixelFormats) {
  EnsureLibAV();
  std::string dir = TestTempDir(), err;
  struct {
    const char *file, *codec, *pix_fmt;
    int b_frames;
  } clips[] = {
      {"x264.mp4", "libx264", "", 2}, // reordered frames
      {"mpeg4.avi", "mpeg4", "", -1},
      {"mjpeg.mkv", "mjpeg", "", -1}, // full-range YUV
      {"rgb.nut", "rawvideo", "rgb24", -1},
      {"nv12.nut", "rawvideo", "nv12", -1},
  };
  for (const auto &c : clips) {
    SCOPED_TRACE(c.file);
    TClipSpec spec;
    spec.duration = 1;
    spec.video.push_back(Video(c.codec));
    // The x264 clip uses 2 B-frames, so the decoder outputs pictures in display order after
    // reordering, and the numbers must still come out as 0 to 24.
    spec.video[0].max_b_frames = c.b_frames;
    spec.video[0].pix_fmt = c.pix_fmt;
    ASSERT_EQ(MakeMediaClip(dir + c.file, spec, &err), 0) << err;
    // A one-second clip gives 25 pictures, numbered 0 to 24.
    EXPECT_EQ(FrameNumbers(dir + c.file), Sequence(25));
  }
  // A reader that scales the pictures still finds the numbers.
  EXPECT_EQ(FrameNumbers(dir + "x264.mp4", 160, 120, AV_PIX_FMT_BGRA), Sequence(25));
  // Here the picture is enlarged to a different aspect ratio and reduced to luma only, and the
  // drawn number must still be read.
  EXPECT_EQ(FrameNumbers(dir + "mpeg4.avi", 640, 360, AV_PIX_FMT_GRAY8), Sequence(25));

  // Pictures without a number are told apart.
  TAVFramePtr blank(ff::av_frame_alloc());
  blank->format = AV_PIX_FMT_YUV420P;
  blank->width = 64;
  blank->height = 48;
  ASSERT_EQ(ff::av_frame_get_buffer(blank.get(), 0), 0);
  // Only the luma plane is filled, with mid-grey; linesize times height covers its padding too.
  memset(blank->data[0], 128, size_t(blank->linesize[0]) * 48);
  EXPECT_EQ(ClipFrameNumber(blank.get()), -1);
  EXPECT_EQ(ClipFrameNumber(nullptr), -1);
}

TEST(MediaFixturesTest, ExtrasReadBack) {
  EnsureLibAV();
  std::string dir = TestTempDir(), err;

  // AVClipSpec supplies the first video and audio streams that are indexed below; with the added
  // audio, subtitle and attachment this makes the five streams checked later.
  TClipSpec mkv = AVClipSpec();
  mkv.video[0].codec = "mpeg4";
  mkv.video[0].tags = Tags("eng", AV_DISPOSITION_DEFAULT);
  mkv.video[0].tags.metadata = {{"title", "Main"}};
  mkv.audio[0].tags = Tags("ger", AV_DISPOSITION_COMMENT);
  mkv.audio.push_back(Audio("mp2"));
  mkv.audio[1].sample_rate = 48000;
  mkv.audio[1].channels = 1;
  mkv.audio[1].tags = Tags("fre", 0);
  mkv.subtitles.emplace_back();
  mkv.subtitles[0].codec = "subrip";
  mkv.subtitles[0].tags = Tags("spa", AV_DISPOSITION_FORCED);
  mkv.attachments.emplace_back();
  mkv.metadata = {{"title", "Fixture"}, {"artist", "Tests"}};
  // Chapter bounds are in milliseconds, as the rescale to a 1/1000 time base at the end of this
  // block confirms.
  mkv.chapters = {{0, 1000, "One"}, {1000, 2000, "Two"}};
  ASSERT_EQ(MakeMediaClip(dir + "extras.mkv", mkv, &err), 0) << err;
  TMediaSummary sum;
  ASSERT_EQ(ReadMediaSummary(dir + "extras.mkv", sum, &err), 0) << err;
  SCOPED_TRACE(sum.Describe());
  ASSERT_EQ(sum.streams.size(), 5u);
  EXPECT_EQ(sum.metadata["title"], "Fixture");
  EXPECT_EQ(sum.metadata["ARTIST"], "Tests"); // matroska writes tag names in upper case
  const TStreamSummary &v = sum.streams[0], &a1 = sum.streams[1], &a2 = sum.streams[2], &s = sum.streams[3],
                       &att = sum.streams[4];
  EXPECT_EQ(v.language, "eng");
  EXPECT_EQ(v.metadata.at("title"), "Main");
  EXPECT_TRUE(v.disposition & AV_DISPOSITION_DEFAULT);
  EXPECT_EQ(a1.language, "ger");
  EXPECT_TRUE(a1.disposition & AV_DISPOSITION_COMMENT);
  // Only the comment flag was asked for on this stream, so the default flag must not appear.
  EXPECT_FALSE(a1.disposition & AV_DISPOSITION_DEFAULT);
  EXPECT_EQ(a2.codec, "mp2");
  EXPECT_EQ(a2.sample_rate, 48000);
  EXPECT_EQ(a2.channels, 1);
  EXPECT_EQ(s.codec, "subrip");
  EXPECT_EQ(s.language, "spa");
  EXPECT_TRUE(s.disposition & AV_DISPOSITION_FORCED);
  ASSERT_EQ(s.packets.size(), 2u);
  EXPECT_EQ(s.packets[1].pts - s.packets[0].pts, 1000);
  EXPECT_EQ(s.packets[1].duration, 900);
  EXPECT_EQ(att.type, AVMEDIA_TYPE_ATTACHMENT);
  EXPECT_EQ(att.metadata.at("filename"), "notes.txt");
  EXPECT_EQ(att.metadata.at("mimetype"), "text/plain");
  // The attachment's bytes come back as the stream's extradata, so its size equals that of the
  // default attachment data.
  EXPECT_EQ(att.extradata_size, int(TClipAttachment{}.data.size()));
  ASSERT_EQ(sum.chapters.size(), 2u);
  EXPECT_EQ(sum.chapters[1].title, "Two");
  // Chapter times are kept in each chapter's own time base and are compared after rescaling to
  // milliseconds.
  EXPECT_EQ(ff::av_rescale_q(sum.chapters[1].start, sum.chapters[1].time_base, {1, 1000}), 1000);

  // mp4 text subtitles and chapters; a KLV data stream in MPEG-TS.
  TClipSpec mp4 = AVClipSpec();
  mp4.subtitles.emplace_back();
  mp4.subtitles[0].codec = "mov_text";
  mp4.chapters = {{0, 2000, "All"}};
  ASSERT_EQ(MakeMediaClip(dir + "subs.mp4", mp4, &err), 0) << err;
  // The summary object is reused, so these counts hold only because ReadMediaSummary replaces the
  // earlier contents.
  ASSERT_EQ(ReadMediaSummary(dir + "subs.mp4", sum, &err), 0) << err;
  ASSERT_EQ(sum.OfType(AVMEDIA_TYPE_SUBTITLE).size(), 1u) << sum.Describe();
  EXPECT_EQ(sum.OfType(AVMEDIA_TYPE_SUBTITLE)[0]->codec, "mov_text");
  ASSERT_EQ(sum.chapters.size(), 1u);
  EXPECT_EQ(sum.chapters[0].title, "All");

  TClipSpec ts = AVClipSpec();
  ts.data.emplace_back();
  ASSERT_EQ(MakeMediaClip(dir + "data.ts", ts, &err), 0) << err;
  ASSERT_EQ(ReadMediaSummary(dir + "data.ts", sum, &err), 0) << err;
  ASSERT_EQ(sum.OfType(AVMEDIA_TYPE_DATA).size(), 1u) << sum.Describe();
  EXPECT_EQ(sum.OfType(AVMEDIA_TYPE_DATA)[0]->codec, "klv");
  EXPECT_EQ(sum.OfType(AVMEDIA_TYPE_DATA)[0]->packets.size(), 10u);
}

TEST(MediaFixturesTest, RepeatedPassesContinueTheTimestamps) {
  EnsureLibAV();
  std::string path = TestTempDir() + "long.mkv", err;
  TClipSpec spec = AVClipSpec(1.0);
  spec.video[0].codec = "mpeg4";
  // Three passes of a 1 s clip give 3 s and 75 video packets at 25 frames per second.
  spec.repeat = 3;
  ASSERT_EQ(MakeMediaClip(path, spec, &err), 0) << err;
  TMediaSummary sum;
  ASSERT_EQ(ReadMediaSummary(path, sum, &err), 0) << err;
  SCOPED_TRACE(sum.Describe());
  for (const TStreamSummary &s : sum.streams) {
    EXPECT_NEAR(s.Duration(), 3.0, 0.1);
    // An assertion stops at the first non-increasing dts instead of reporting every later packet.
    for (size_t i = 1; i < s.packets.size(); i++)
      ASSERT_GT(s.packets[i].dts, s.packets[i - 1].dts) << "packet " << i;
  }
  EXPECT_EQ(sum.streams[0].packets.size(), 75u);
  // Index 30 lies in the second pass at offset 30 - 25 = 5.
  EXPECT_EQ(FrameNumbers(path)[30], 5); // the second pass starts again at frame 0
}

TEST(MediaFixturesTest, FailuresExplainAndLeaveNoFile) {
  EnsureLibAV();
  std::string dir = TestTempDir();
  auto video = [](const char *ACodec) {
    TClipSpec s;
    s.video.push_back(Video(ACodec));
    return s;
  };
  auto audioOnly = [] {
    TClipSpec s;
    s.audio.emplace_back();
    return s;
  };
  // The attachment spec has no audio or video streams, and the noDuration spec asks for a clip of
  // zero length.
  TClipSpec muxerOption = video(""), encoderOption = video("mpeg4"), attachment, noDuration = audioOnly();
  muxerOption.format_options = {{"no_such_option", "1"}};
  encoderOption.video[0].options = {{"bogus", "1"}};
  attachment.attachments.emplace_back();
  noDuration.duration = 0;
  const struct {
    const char *file;
    TClipSpec spec;
    const char *message;
  } cases[] = {
      {"a.mkv", video("no_such_encoder"), "Encoder 'no_such_encoder' not found"},
      {"b.mkv", video("aac"), "Encoder 'aac' is not a video encoder"},
      {"c.mp4", muxerOption, "Muxer option 'no_such_option' not found"},
      {"d.mkv", encoderOption, "Option 'bogus' not found for encoder 'mpeg4'"},
      {"e.wav", video(""), "The wav muxer has no default video encoder"},
      {"f.unknown_ext", audioOnly(), "No muxer for"},
      {"g.mp4", attachment, "Could not write the mp4 header"},
      {"h.mkv", noDuration, "Invalid clip duration"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    std::string err;
    // Each failure must give a negative result, carry its message, and leave no file behind.
    EXPECT_LT(MakeMediaClip(dir + c.file, c.spec, &err), 0);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir + c.file));
  }
  TMediaSummary sum;
  std::string err;
  // The open error from the library is passed through unchanged, here the code for a missing file.
  EXPECT_EQ(ReadMediaSummary(dir + "missing.mkv", sum, &err), AVERROR(ENOENT));
  EXPECT_NE(err.find("Could not open"), std::string::npos) << err;
}

// Reading back with decoding: every picture with its drawn number, the samples, the
// subtitle texts, a clip with gaps (skipped frames keep the others' times), and packets
// whose bytes were damaged in the file counted as decoding errors.
TEST(MediaFixturesTest, DecodingCountsPicturesSamplesTextsAndErrors) {
  EnsureLibAV();
  const std::string dir = TestTempDir();
  std::string err;
  TClipSpec spec = AVClipSpec(1.0);
  spec.video[0].codec = "mpeg4";
  spec.video[0].skip_every = 5;
  spec.audio[0].codec = "pcm_s16le";
  spec.subtitles.emplace_back();
  spec.subtitles[0].codec = "subrip";
  ASSERT_EQ(MakeMediaClip(dir + "gaps.mkv", spec, &err), 0) << err;
  TMediaSummary sum;
  ASSERT_EQ(ReadMediaSummary(dir + "gaps.mkv", sum, &err, true), 0) << err;
  SCOPED_TRACE(sum.Describe());
  const TStreamSummary &v = sum.streams[0], &a = sum.streams[1], &t = sum.streams[2];
  EXPECT_EQ(v.pix_fmt, "yuv420p");
  EXPECT_EQ(a.sample_fmt, "s16");
  // Dropping every fifth frame from 25 leaves 20; the formula in the loop maps i=2 to 3, i=4 to 5
  // and i=6 to 8.
  ASSERT_EQ(v.decoded_frames, 20);
  ASSERT_EQ(v.frames.size(), 20u);
  for (size_t i = 0; i < v.frames.size(); i++) {
    const int n = int(i + i / 4 + (i % 4 >= 2)); // 0 1 3 4 5 6 8 9 ...: every n % 5 == 2 left out
    EXPECT_EQ(v.frames[i].number, n) << i;
    // The i-th decoded picture carries the i-th packet's timestamp, so a skipped frame leaves a
    // hole in time instead of shifting later pictures.
    EXPECT_EQ(v.frames[i].pts, v.packets[i].pts) << i;
    EXPECT_EQ(v.frames[i].thumb.size(), size_t(TFrameSummary::ThumbWidth * TFrameSummary::ThumbHeight));
  }
  // Packets 1 and 2 are frames 1 and 3, which are two 40 ms frame intervals apart.
  EXPECT_EQ(v.packets[2].pts - v.packets[1].pts, 80); // the gap, in milliseconds
  // One second of audio at 44100 Hz is 44100 samples.
  EXPECT_EQ(a.decoded_samples, 44100);
  EXPECT_EQ(t.texts.size(), 1u);
  EXPECT_NE(t.texts.at(0).find("Cue 1"), std::string::npos);
  for (const TStreamSummary *s : {&v, &a, &t})
    EXPECT_EQ(s->decode_errors, 0);
  // Without the decode flag, decoded_frames is -1 and no frames are recorded, which tells it apart
  // from a stream that decoded zero pictures.
  EXPECT_EQ(ReadMediaSummary(dir + "gaps.mkv", sum, &err), 0) << err; // without decoding
  EXPECT_EQ(sum.streams[0].decoded_frames, -1);
  EXPECT_TRUE(sum.streams[0].frames.empty());

  // The picture start codes of two pictures overwritten: both are refused by the decoder.
  std::string bytes;
  {
    std::ifstream in(dir + "gaps.mkv", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // This is the MPEG-4 Part 2 start code that begins each coded picture.
  const std::string vop("\x00\x00\x01\xb6", 4);
  size_t pos = 0;
  // The first ten start codes are found in turn, and the sixth and tenth are overwritten with
  // bytes of the same length, so the container's sizes and offsets stay valid.
  for (int picture = 0; picture <= 9; picture++) {
    pos = bytes.find(vop, pos + 1);
    ASSERT_NE(pos, std::string::npos);
    if (picture == 5 || picture == 9)
      bytes.replace(pos, 4, 4, '\xff');
  }
  std::ofstream(dir + "damaged.mkv", std::ios::binary) << bytes;
  ASSERT_EQ(ReadMediaSummary(dir + "damaged.mkv", sum, &err, true), 0) << err;
  EXPECT_EQ(sum.streams[0].decode_errors, 2) << sum.Describe();
  // The two damaged pictures are lost from the 20, leaving 18.
  EXPECT_EQ(sum.streams[0].decoded_frames, 18);
}

} // namespace
