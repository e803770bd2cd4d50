// The frame output adapter through whole tasks: each output kind delivers every encoded
// packet to the adapter's events (numbered, with the stream's picture parameters and key
// flags) and writes no file; bad output names, dead adapters and failing handlers end the
// task with a message instead of a crash.
#include "FrameOutput.h"
#include "MediaFixtures.h"
#include "TaskRun.h"
#include "TestSupport.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What the adapter's events saw, in order.
struct TRecorder {
  std::mutex Lock;
  std::vector<std::string> Events; // "header", "frame", "close"
  std::vector<int> Numbers;        // FrameNumber of each frame
  std::vector<int> Sizes;
  int KeyFrames = 0;
  std::string Bytes;               // every packet, concatenated
  TOutputFrameInfo Header;         // FrameInfo as seen in OnWriteHeader
  unsigned HeaderStreams = 0;
  bool InfoMatched = true;         // FrameInfo() was the event's record during each frame

  void Attach(TFrameOutputAdapter &AAdapter) {
    AAdapter.SetOnWriteHeader([this, &AAdapter](TObject *ASender) {
      std::lock_guard<std::mutex> g(Lock);
      Events.push_back("header");
      InfoMatched = InfoMatched && ASender == &AAdapter && AAdapter.FrameInfo();
      if (AAdapter.FrameInfo()) {
        Header = *AAdapter.FrameInfo();
        HeaderStreams = Header.FormatContext->nb_streams;
      }
    });
    AAdapter.SetOnWriteFrame([this, &AAdapter](TObject *ASender, POutputFrameInfo AInfo) {
      std::lock_guard<std::mutex> g(Lock);
      Events.push_back("frame");
      InfoMatched = InfoMatched && ASender == &AAdapter && AAdapter.FrameInfo() == AInfo;
      Numbers.push_back(AInfo->FrameNumber);
      Sizes.push_back(AInfo->Packet->size);
      KeyFrames += AInfo->Packet->flags & AV_PKT_FLAG_KEY;
      Bytes.append(reinterpret_cast<const char *>(AInfo->Packet->data), AInfo->Packet->size);
    });
    AAdapter.SetOnWriteClose([this](TObject *) {
      std::lock_guard<std::mutex> g(Lock);
      Events.push_back("close");
    });
  }
};

class FrameOutputTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    EnsureLibAV();
    std::string err;
    ASSERT_EQ(RegisterFrameOutputFormats(&err), 0) << err;
  }
  void SetUp() override {
    EnsureLibAV();
    Dir = TestTempDir();
    Saved = fs::current_path();
    fs::current_path(Dir); // a file the output might create would land here
  }
  void TearDown() override { fs::current_path(Saved); }

  // 1 s (25 frames) of mpeg4 video at 640x480 with AAC audio.
  std::string Clip() {
    std::string err;
    EXPECT_EQ(MakeMediaClip(Dir + "clip.mkv", AVClipSpec(1.0, "mpeg4", "aac", 640, 480), &err), 0) << err;
    return Dir + "clip.mkv";
  }
  // The files in the test's folder.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(Dir))
      names.push_back(e.path().filename().string());
    return names;
  }

  std::string Dir;
  fs::path Saved;
};

TEST_F(FrameOutputTest, EachKindDeliversEveryPacketAndWritesNoFile) {
  const std::string clip = Clip();
  const struct {
    const char *format, *codec, *pix_fmt, *size;
    AVPixelFormat expectFormat;
    int width, height;
    int rawSize;       // exact packet size of raw pictures, 0 for coded ones
    const char *magic; // start of every packet, or null
    const char *decodeAs; // file extension whose demuxer reads the concatenation, or null
  } cases[] = {
      {"rawrgb", "rawvideo", "bgr24", "320x240", AV_PIX_FMT_BGR24, 320, 240, 230400, nullptr, nullptr},
      {"rawyuv", "rawvideo", "yuv420p", "320x240", AV_PIX_FMT_YUV420P, 320, 240, 115200, nullptr, nullptr},
      {"rawmjpeg", "mjpeg", "yuvj422p", "320x240", AV_PIX_FMT_YUVJ422P, 320, 240, 0, "\xff\xd8", "mjpeg"},
      {"rawh264", "libx264", "yuv420p", "320x240", AV_PIX_FMT_YUV420P, 320, 240, 0, nullptr, "h264"},
      {"rawh263", "h263", "yuv420p", "176x144", AV_PIX_FMT_YUV420P, 176, 144, 0, nullptr, "h263"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    TFrameOutputAdapter adapter;
    TRecorder rec;
    rec.Attach(adapter);
    // The clip has audio: automatic selection adds none to these outputs.
    const std::string cmd = "-i \"" + clip + "\" -s " + c.size + " -f " + c.format + " -c:v " + c.codec +
                            " -pix_fmt " + c.pix_fmt + " -g 10 " + adapter.Address();
    TTaskResult r = RunTask(cmd);
    ASSERT_EQ(r.Parse, 0) << r.LastErrMsg;
    EXPECT_FALSE(r.Fatal) << r.Log;
    EXPECT_EQ(adapter.FrameInfo(), nullptr); // the output it described is gone

    // 25 pictures; the constant frame rate may repeat one where the clip's timing starts late.
    const int frames = int(rec.Numbers.size());
    EXPECT_TRUE(frames == 25 || frames == 26) << frames;
    ASSERT_EQ(rec.Events.size(), size_t(frames) + 2) << r.Log;
    EXPECT_EQ(rec.Events.front(), "header");
    EXPECT_EQ(rec.Events.back(), "close");
    EXPECT_TRUE(rec.InfoMatched);
    EXPECT_EQ(rec.HeaderStreams, 1u);
    EXPECT_EQ(rec.Header.PixelFormat, c.expectFormat);
    EXPECT_EQ(rec.Header.Width, c.width);
    EXPECT_EQ(rec.Header.Height, c.height);
    EXPECT_EQ(rec.Header.FrameNumber, 0);
    for (size_t i = 0; i < rec.Numbers.size(); i++) {
      EXPECT_EQ(rec.Numbers[i], int(i) + 1);
      if (c.rawSize) {
        EXPECT_EQ(rec.Sizes[i], c.rawSize) << "frame " << i + 1;
      }
    }
    if (c.rawSize || !strcmp(c.codec, "mjpeg")) {
      EXPECT_EQ(rec.KeyFrames, frames); // intra-only: every packet is a key frame
    }
    if (c.magic) {
      EXPECT_EQ(rec.Bytes.compare(0, 2, c.magic), 0);
    }
    if (c.decodeAs) {
      // The packets, concatenated, are a stream the libraries decode whole, with key
      // frames where the packets were flagged.
      const std::string path = Dir + "stream." + c.decodeAs;
      std::ofstream(path, std::ios::binary) << rec.Bytes;
      TMediaSummary sum;
      std::string err;
      ASSERT_EQ(ReadMediaSummary(path, sum, &err, true), 0) << err;
      ASSERT_EQ(sum.streams.size(), 1u);
      EXPECT_EQ(sum.streams[0].decoded_frames, frames);
      EXPECT_EQ(sum.streams[0].decode_errors, 0);
      int keys = 0;
      for (const TFrameSummary &f : sum.streams[0].frames)
        keys += f.key;
      EXPECT_EQ(keys, rec.KeyFrames);
      if (strcmp(c.codec, "mjpeg") != 0) {
        EXPECT_GE(rec.KeyFrames, 3); // -g 10 over 25 frames
        EXPECT_LT(rec.KeyFrames, frames);
      }
      fs::remove(path);
    }
    EXPECT_EQ(Files(), std::vector<std::string>{"clip.mkv"});
  }
}

TEST_F(FrameOutputTest, BadOutputNamesAndDeadAdaptersFailWithTheirMessages) {
  const std::string clip = Clip();
  std::string dead;
  {
    TFrameOutputAdapter gone;
    dead = gone.Address();
  }
  const struct {
    std::string name;
    const char *message;
  } cases[] = {
      {"abc", "Could not parse FrameOutputAdapter: \"abc\", it should be address of FrameOutputAdapter"},
      {"12abc", "Could not parse FrameOutputAdapter: \"12abc\""},
      {"99999999999999999999999", "Could not parse FrameOutputAdapter"}, // beyond 64 bits
      {"0", "Invalid FrameOutputAdapter"},
      {dead, "Invalid FrameOutputAdapter"},
      {std::to_string(uintptr_t(&clip)), "Invalid FrameOutputAdapter"}, // not an adapter at all
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TTaskResult r = RunTask("-i \"" + clip + "\" -f rawyuv -c:v rawvideo -pix_fmt yuv420p -s 64x48 " + c.name);
    EXPECT_NE(r.Log.find(c.message), std::string::npos) << r.Log;
    EXPECT_TRUE(r.Parse < 0 || r.Fatal) << r.Log;
  }
  EXPECT_EQ(Files(), std::vector<std::string>{"clip.mkv"});
}

TEST_F(FrameOutputTest, StreamsTheFormatCannotTakeFailInTheLibrary) {
  const std::string clip = Clip();
  TFrameOutputAdapter adapter;
  TRecorder rec;
  rec.Attach(adapter);
  for (const char *maps : {"-map 0:v -map 0:a", "-map 0:v -map 0:v"}) {
    SCOPED_TRACE(maps);
    TTaskResult r = RunTask("-i \"" + clip + "\" " + maps + " -f rawrgb -c:v rawvideo -pix_fmt bgr24 -s 64x48 " +
                            adapter.Address());
    EXPECT_TRUE(r.Parse < 0 || r.Fatal) << r.Log;
  }
  EXPECT_TRUE(rec.Events.empty());
}

TEST_F(FrameOutputTest, HandlerExceptionsEndTheTaskWithAMessage) {
  const std::string clip = Clip();
  for (const char *event : {"OnWriteHeader", "OnWriteFrame", "OnWriteClose"}) {
    SCOPED_TRACE(event);
    TFrameOutputAdapter adapter;
    int frames = 0;
    const std::string which = event;
    adapter.SetOnWriteHeader([&](TObject *) {
      if (which == "OnWriteHeader")
        throw std::runtime_error("header refused");
    });
    adapter.SetOnWriteFrame([&](TObject *, POutputFrameInfo) {
      if (++frames == 3 && which == "OnWriteFrame")
        throw std::runtime_error("frame refused");
    });
    adapter.SetOnWriteClose([&](TObject *) {
      if (which == "OnWriteClose")
        throw 42; // not even a std::exception
    });
    TTaskResult r =
        RunTask("-i \"" + clip + "\" -f rawrgb -c:v rawvideo -pix_fmt bgr24 -s 64x48 " + adapter.Address());
    EXPECT_NE(r.Log.find(std::string("FrameOutputAdapter ") + event + " raised an exception"), std::string::npos)
        << r.Log;
    EXPECT_TRUE(r.Fatal) << r.Log;
    if (which == "OnWriteFrame") {
      EXPECT_EQ(frames, 3); // the task stopped muxing at the failing packet
    }
    EXPECT_EQ(adapter.FrameInfo(), nullptr);
  }
}

TEST_F(FrameOutputTest, RegistrationKeepsOneRecordPerNameAndChecksTheLayoutVersion) {
  const AVOutputFormat *rgb = FindMuxer("rawrgb");
  ASSERT_NE(rgb, nullptr);
  ASSERT_EQ(RegisterFrameOutputFormats(), 0);
  EXPECT_EQ(FindMuxer("rawrgb"), rgb);
  std::vector<std::string> names;
  void *pos = nullptr;
  while (const AVOutputFormat *f = IterateMuxers(&pos))
    names.push_back(f->name);
  EXPECT_EQ(names, (std::vector<std::string>{"rawh263", "rawh264", "rawmjpeg", "rawyuv", "rawrgb"}));
  EXPECT_STREQ(FindMuxer("rawmjpeg")->mime_type, "video/x-mjpeg");
  EXPECT_STREQ(FindMuxer("rawmjpeg")->extensions, "mjpg,mjpeg");
  EXPECT_EQ(FindMuxer("rawh264")->audio_codec, AV_CODEC_ID_NONE);

  EXPECT_TRUE(FrameOutputLayoutFits(AV_VERSION_INT(61, 7, 100)));
  EXPECT_TRUE(FrameOutputLayoutFits(AV_VERSION_INT(61, 0, 0)));
  EXPECT_FALSE(FrameOutputLayoutFits(AV_VERSION_INT(60, 16, 100)));
  EXPECT_FALSE(FrameOutputLayoutFits(AV_VERSION_INT(62, 0, 100)));
}

} // namespace
