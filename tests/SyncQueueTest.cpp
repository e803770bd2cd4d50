// Sync queue: release order across limiting and non-limiting streams, stream ends, frame
// limits, the buffer duration, audio re-cutting, misuse, and use from several threads
// under one outside lock.
#include "FFmpegHeader.h"
#include "FFLog.h"
#include "SyncQueue.h"
#include "TestSupport.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr AVRational MsTb{1, 1000};

// Debug lines the queues log on the test's log context.
struct TLogContext {
  const AVClass *Class;
};
AVClass LogClass{};
TLogContext LogCtx{&LogClass};
std::mutex LogLock;
std::vector<std::string> LogLines;

void CaptureLog(void *AAvcl, int ALevel, const char *AFmt, va_list AArgs) {
  if (AAvcl != &LogCtx || ALevel != AV_LOG_DEBUG)
    return;
  std::string line(256, '\0');
  line.resize(size_t(std::clamp(vsnprintf(line.data(), line.size(), AFmt, AArgs), 0, 255)));
  std::lock_guard<std::mutex> lock(LogLock);
  LogLines.push_back(std::move(line));
}

TAVPacketPtr Packet(int64_t APts, int64_t ADuration, AVRational ATb = MsTb) {
  TAVPacketPtr pkt(ff::av_packet_alloc());
  pkt->pts = APts;
  pkt->duration = ADuration;
  pkt->time_base = ATb;
  return pkt;
}

// An audio frame whose sample values count up from AFirst (one value per sample and
// channel position, so copies across frames can be checked).
TAVFramePtr AudioFrame(AVSampleFormat AFormat, int AChannels, int ASamples, int64_t APts, int AFirst) {
  TAVFramePtr frame(ff::av_frame_alloc());
  frame->format = AFormat;
  frame->nb_samples = ASamples;
  frame->sample_rate = 48000;
  frame->time_base = AVRational{1, 48000};
  frame->pts = APts;
  ff::av_channel_layout_default(&frame->ch_layout, AChannels);
  EXPECT_EQ(ff::av_frame_get_buffer(frame.get(), 0), 0);
  const bool planar = ff::av_sample_fmt_is_planar(AFormat);
  for (int s = 0; s < ASamples; s++)
    for (int c = 0; c < AChannels; c++) {
      const int16_t value = int16_t(AFirst + s);
      if (planar)
        reinterpret_cast<int16_t *>(frame->extended_data[c])[s] = value;
      else
        reinterpret_cast<int16_t *>(frame->data[0])[s * AChannels + c] = value;
    }
  return frame;
}

// The sample value at position AIndex of channel AChannel.
int16_t SampleAt(const AVFrame *AFrame, int AChannel, int AIndex) {
  if (ff::av_sample_fmt_is_planar(AVSampleFormat(AFrame->format)))
    return reinterpret_cast<const int16_t *>(AFrame->extended_data[AChannel])[AIndex];
  return reinterpret_cast<const int16_t *>(AFrame->data[0])[AIndex * AFrame->ch_layout.nb_channels + AChannel];
}

struct TReleased {
  int Stream;
  int64_t Pts;
  bool operator==(const TReleased &) const = default;
};

void PrintTo(const TReleased &AItem, std::ostream *AOut) { *AOut << "{" << AItem.Stream << ", " << AItem.Pts << "}"; }

class SyncQueueTest : public ::testing::Test {
protected:
  void SetUp() override {
    EnsureLibAV();
    LogClass.class_name = "SyncQueueTest";
    LogClass.item_name = ff::av_default_item_name;
    LogClass.version = LIBAVUTIL_VERSION_INT;
    LogLines.clear();
    FLogLevel = ff::av_log_get_level();
    ff::av_log_set_level(AV_LOG_DEBUG);
    ff::av_log_set_callback(CaptureLog);
  }
  void TearDown() override {
    ff::av_log_set_level(FLogLevel);
    FFLogWorker().InstallAVLogCallback();
  }

  static TSyncQueuePtr NewQueue(TSyncQueueType AKind, int64_t ABufferUs, std::vector<bool> ALimiting) {
    TSyncQueuePtr sq(SyncQueueAlloc(AKind, ABufferUs, &LogCtx));
    EXPECT_TRUE(sq);
    for (size_t i = 0; i < ALimiting.size(); i++)
      EXPECT_EQ(SyncQueueAddStream(sq.get(), ALimiting[i]), int32_t(i));
    return sq;
  }

  static int Send(SyncQueue *ASq, unsigned AStream, int64_t APts, int64_t ADuration) {
    TAVPacketPtr pkt = Packet(APts, ADuration);
    return SyncQueueSend(ASq, AStream, pkt.get());
  }

  // Receives from AStream until the queue answers something other than an item; returns
  // the items and leaves that answer in ALast.
  static std::vector<TReleased> Drain(SyncQueue *ASq, int AStream = -1, int *ALast = nullptr) {
    std::vector<TReleased> out;
    TAVPacketPtr pkt(ff::av_packet_alloc());
    int ret;
    while ((ret = SyncQueueReceive(ASq, AStream, pkt.get())) >= 0) {
      out.push_back({ret, pkt->pts});
      ff::av_packet_unref(pkt.get());
    }
    if (ALast)
      *ALast = ret;
    return out;
  }

  int FLogLevel = AV_LOG_INFO;

  static bool Logged(const std::string &ALine) {
    std::lock_guard<std::mutex> lock(LogLock);
    for (const std::string &line : LogLines)
      if (line == ALine)
        return true;
    return false;
  }
};

using V = std::vector<TReleased>;

TEST_F(SyncQueueTest, TwoLimitingStreamsReleaseUpToTheSlowerHead) {
  TSyncQueuePtr sq = NewQueue(SQ_PACKETS, 10000000, {true, true});
  SyncQueue *q = sq.get();
  int last = 0;

  // Nothing goes out before both limiting streams have a head.
  ASSERT_EQ(Send(q, 0, 0, 10), 0);
  EXPECT_EQ(Drain(q, -1, &last), V{});
  EXPECT_EQ(last, AVERROR(EAGAIN));

  // Head is stream 0 at 10 ms: stream 1's item ending at 15 ms waits.
  ASSERT_EQ(Send(q, 1, 0, 5), 0);
  ASSERT_EQ(Send(q, 1, 5, 10), 0);
  EXPECT_EQ(Drain(q), (V{{0, 0}, {1, 0}}));

  // Stream 1 ends at 15 ms while stream 0 is behind it: stream 0 goes on.
  ASSERT_EQ(SyncQueueSend(q, 1, nullptr), 0);
  EXPECT_TRUE(Logged("sq: 1 EOF\n"));
  EXPECT_TRUE(Logged("sq: finish 1; head ts 0.015\n"));
  EXPECT_EQ(Drain(q, 1, &last), V{});
  EXPECT_EQ(last, AVERROR(EAGAIN));

  // Stream 0 passes 15 ms: it is finished, and only what ends by 15 ms comes out.
  ASSERT_EQ(Send(q, 0, 10, 10), 0);
  EXPECT_TRUE(Logged("sq: finish 0; head ts 0.02\n"));
  EXPECT_TRUE(Logged("sq: finish queue\n"));
  EXPECT_EQ(Send(q, 0, 20, 10), AVERROR_EOF);
  EXPECT_EQ(Drain(q, -1, &last), (V{{1, 5}}));
  EXPECT_EQ(last, AVERROR_EOF);
  EXPECT_EQ(SyncQueueReceive(q, 0, Packet(0, 0).get()), AVERROR_EOF);
  EXPECT_TRUE(Logged("sq: receive 1 ts 0.015 queue head 1 ts 0.015\n"));
}

TEST_F(SyncQueueTest, LimitingStreamsCompareAcrossTimeBases) {
  TSyncQueuePtr sq = NewQueue(SQ_PACKETS, 10000000, {true, true});
  SyncQueue *q = sq.get();
  TAVPacketPtr a = Packet(0, 90, AVRational{1, 90000}); // ends at 1 ms
  TAVPacketPtr b = Packet(0, 2, MsTb);                  // ends at 2 ms
  TAVPacketPtr c = Packet(90, 180, AVRational{1, 90000}); // ends at 3 ms
  ASSERT_EQ(SyncQueueSend(q, 0, a.get()), 0);
  ASSERT_EQ(SyncQueueSend(q, 1, b.get()), 0);
  ASSERT_EQ(SyncQueueSend(q, 0, c.get()), 0);
  EXPECT_EQ(Drain(q), (V{{0, 0}, {1, 0}}));
}

TEST_F(SyncQueueTest, NonLimitingStreamFollowsTheLimitingOne) {
  TSyncQueuePtr sq = NewQueue(SQ_PACKETS, 10000000, {true, false});
  SyncQueue *q = sq.get();
  ASSERT_EQ(Send(q, 1, 0, 5), 0);
  ASSERT_EQ(Send(q, 1, 5, 10), 0);
  EXPECT_EQ(Drain(q), V{});
  ASSERT_EQ(Send(q, 0, 0, 10), 0);
  EXPECT_EQ(Drain(q), (V{{0, 0}, {1, 0}}));

  // The non-limiting stream ending holds nobody back.
  ASSERT_EQ(SyncQueueSend(q, 1, nullptr), 0);
  ASSERT_EQ(Send(q, 0, 10, 10), 0);
  int last = 0;
  EXPECT_EQ(Drain(q, -1, &last), (V{{0, 10}, {1, 5}}));
  EXPECT_EQ(last, AVERROR(EAGAIN));
}

TEST_F(SyncQueueTest, LimitingEndFinishesStreamsAlreadyPastIt) {
  TSyncQueuePtr sq = NewQueue(SQ_PACKETS, 10000000, {true, false, false});
  SyncQueue *q = sq.get();
  ASSERT_EQ(Send(q, 0, 0, 10), 0);
  ASSERT_EQ(Send(q, 1, 0, 30), 0);
  ASSERT_EQ(Send(q, 2, 0, 5), 0);
  ASSERT_EQ(SyncQueueSend(q, 0, nullptr), 0);
  EXPECT_TRUE(Logged("sq: finish secondary 1; head ts 0.03\n"));
  EXPECT_EQ(Send(q, 1, 30, 10), AVERROR_EOF);
  // Stream 2 is behind: it goes on until it passes 10 ms.
  ASSERT_EQ(Send(q, 2, 5, 4), 0);
  ASSERT_EQ(Send(q, 2, 9, 4), 0);
  EXPECT_EQ(Send(q, 2, 13, 4), AVERROR_EOF);
  int last = 0;
  EXPECT_EQ(Drain(q, -1, &last), (V{{0, 0}, {2, 0}, {2, 5}}));
  EXPECT_EQ(last, AVERROR_EOF);
}

TEST_F(SyncQueueTest, WithoutLimitingStreamsEverythingGoesOutAtOnce) {
  TSyncQueuePtr sq = NewQueue(SQ_PACKETS, 0, {false, false});
  SyncQueue *q = sq.get();
  ASSERT_EQ(Send(q, 1, 500, 10), 0);
  ASSERT_EQ(Send(q, 0, 0, 10), 0);
  ASSERT_EQ(Send(q, 1, 510, 10), 0);
  EXPECT_EQ(Drain(q, 1), (V{{1, 500}, {1, 510}}));
  EXPECT_EQ(Drain(q, 0), (V{{0, 0}}));

  // One stream's end does not end the other; the queue ends with the last.
  int last = 0;
  ASSERT_EQ(Send(q, 0, 10, 10), 0);
  ASSERT_EQ(SyncQueueSend(q, 0, nullptr), 0);
  ASSERT_EQ(SyncQueueSend(q, 0, nullptr), 0);
  EXPECT_EQ(Drain(q, 0, &last), (V{{0, 10}}));
  EXPECT_EQ(last, AVERROR_EOF);
  EXPECT_EQ(Drain(q, -1, &last), V{});
  EXPECT_EQ(last, AVERROR(EAGAIN));
  EXPECT_FALSE(Logged("sq: finish queue\n"));
  ASSERT_EQ(SyncQueueSend(q, 1, nullptr), 0);
  EXPECT_TRUE(Logged("sq: finish queue\n"));
  EXPECT_EQ(Drain(q, -1, &last), V{});
  EXPECT_EQ(last, AVERROR_EOF);
}

TEST_F(SyncQueueTest, ItemsWithoutTimestampPassStraightThrough) {
  TSyncQueuePtr sq = NewQueue(SQ_PACKETS, 10000000, {true, true});
  SyncQueue *q = sq.get();
  ASSERT_EQ(Send(q, 0, 0, 10), 0);
  ASSERT_EQ(Send(q, 1, AV_NOPTS_VALUE, 10), 0);
  EXPECT_EQ(Drain(q), (V{{1, AV_NOPTS_VALUE}}));
}

TEST_F(SyncQueueTest, FrameLimitFinishesTheStream) {
  TSyncQueuePtr sq = NewQueue(SQ_PACKETS, 10000000, {true, false});
  SyncQueue *q = sq.get();
  SyncQueueLimitFrames(q, 0, 3);
  for (int i = 0; i < 3; i++) {
    EXPECT_FALSE(Logged("sq: 0 frames_max 3 reached\n"));
    ASSERT_EQ(Send(q, 0, i * 10, 10), 0);
  }
  EXPECT_TRUE(Logged("sq: 0 frames_max 3 reached\n"));
  EXPECT_TRUE(Logged("sq: finish 0; head ts 0.03\n"));

  // A refused item stays with the caller.
  TAVPacketPtr fourth(ff::av_packet_alloc());
  ASSERT_EQ(ff::av_new_packet(fourth.get(), 16), 0);
  fourth->pts = 30;
  fourth->duration = 10;
  fourth->time_base = MsTb;
  EXPECT_EQ(SyncQueueSend(q, 0, fourth.get()), AVERROR_EOF);
  EXPECT_EQ(fourth->size, 16);
  EXPECT_EQ(fourth->pts, 30);
  EXPECT_EQ(Drain(q, 0), (V{{0, 0}, {0, 10}, {0, 20}}));

  // A limit that is already reached finishes the stream at once.
  ASSERT_EQ(Send(q, 1, 0, 10), 0);
  SyncQueueLimitFrames(q, 1, 1);
  EXPECT_TRUE(Logged("sq: finish 1; head ts 0.01\n"));
  EXPECT_EQ(Send(q, 1, 10, 10), AVERROR_EOF);
}

TEST_F(SyncQueueTest, SilentStreamIsPushedForwardAfterBufferDuration) {
  // 50 ms of buffer; stream 1 sends one item and falls silent.
  TSyncQueuePtr sq = NewQueue(SQ_PACKETS, 50000, {true, true});
  SyncQueue *q = sq.get();
  ASSERT_EQ(Send(q, 1, 0, 10), 0);
  ASSERT_EQ(Send(q, 0, 0, 10), 0);
  EXPECT_EQ(Drain(q), (V{{0, 0}, {1, 0}}));

  // Stream 0's newest item runs up to 50 ms ahead of its oldest queued one (ending at
  // 20 ms): still held.
  for (int64_t pts = 10; pts < 60; pts += 10)
    ASSERT_EQ(Send(q, 0, pts, 10), 0);
  EXPECT_EQ(Drain(q), V{});

  // At 50 ms ahead the silent stream's head moves just past the oldest item, which goes
  // out; the next item waits until the gap reaches 50 ms again.
  ASSERT_EQ(Send(q, 0, 60, 10), 0);
  EXPECT_EQ(Drain(q), (V{{0, 10}}));
  EXPECT_TRUE(Logged("sq: 1 overflow heardbeat 0.01 -> 0.021\n"));
  ASSERT_EQ(Send(q, 0, 70, 10), 0);
  EXPECT_EQ(Drain(q), (V{{0, 20}}));
  EXPECT_TRUE(Logged("sq: 1 overflow heardbeat 0.021 -> 0.031\n"));

  // The stream speaks again behind its pushed head: its item goes out at once.
  ASSERT_EQ(Send(q, 1, 10, 10), 0);
  EXPECT_EQ(Drain(q, 1), (V{{1, 10}}));
}

TEST_F(SyncQueueTest, StreamThatNeverSentIsPushedInTheSendersTimeBase) {
  TSyncQueuePtr sq = NewQueue(SQ_PACKETS, 50000, {true, true});
  SyncQueue *q = sq.get();
  for (int64_t pts = 0; pts < 60; pts += 10)
    ASSERT_EQ(Send(q, 0, pts, 10), 0);
  EXPECT_EQ(Drain(q), (V{{0, 0}}));
  EXPECT_TRUE(Logged("sq: 1 overflow heardbeat NOPTS -> 0.011\n"));

  // Stream 0 ends at 60 ms; stream 1, pushed only to 11 ms, still takes its items.
  ASSERT_EQ(SyncQueueSend(q, 0, nullptr), 0);
  ASSERT_EQ(Send(q, 1, 0, 10), 0);
  EXPECT_EQ(Drain(q), (V{{1, 0}}));
}

TEST_F(SyncQueueTest, LimitingStreamEndingWithoutTimestampEndsTheQueue) {
  TSyncQueuePtr sq = NewQueue(SQ_PACKETS, 10000000, {true, true, false});
  SyncQueue *q = sq.get();
  ASSERT_EQ(Send(q, 0, 0, 10), 0);
  ASSERT_EQ(SyncQueueSend(q, 1, nullptr), 0);
  EXPECT_EQ(Send(q, 0, 10, 10), AVERROR_EOF);
  EXPECT_EQ(Send(q, 2, 0, 10), AVERROR_EOF);
  int last = 0;
  EXPECT_EQ(Drain(q, -1, &last), V{});
  EXPECT_EQ(last, AVERROR_EOF);
}

struct TCutCase {
  const char *Name;
  AVSampleFormat Format;
  int Channels;
};

TEST_F(SyncQueueTest, AudioIsRecutIntoFixedSizeFrames) {
  for (const TCutCase &c : {TCutCase{"interleaved", AV_SAMPLE_FMT_S16, 2}, TCutCase{"planar", AV_SAMPLE_FMT_S16P, 3},
                            TCutCase{"many planes", AV_SAMPLE_FMT_S16P, 10}}) {
    SCOPED_TRACE(c.Name);
    TSyncQueuePtr sq = NewQueue(SQ_FRAMES, 10000000, {false});
    SyncQueue *q = sq.get();
    SyncQueueFrameSamples(q, 0, 1024);

    // Five frames of 1000 samples: four full frames of 1024, then 904 at the end.
    for (int i = 0; i < 5; i++) {
      TAVFramePtr in = AudioFrame(c.Format, c.Channels, 1000, i * 1000, i * 1000);
      ASSERT_EQ(SyncQueueSend(q, 0, in.get()), 0);
    }
    ASSERT_EQ(SyncQueueSend(q, 0, nullptr), 0);

    TAVFramePtr out(ff::av_frame_alloc());
    std::vector<int> sizes;
    int ret;
    while ((ret = SyncQueueReceive(q, -1, out.get())) >= 0) {
      const int first = int(sizes.size()) * 1024;
      EXPECT_EQ(out->pts, first);
      EXPECT_EQ(out->duration, out->nb_samples);
      EXPECT_EQ(out->ch_layout.nb_channels, c.Channels);
      for (int ch = 0; ch < c.Channels; ch++) {
        EXPECT_EQ(SampleAt(out.get(), ch, 0), first);
        EXPECT_EQ(SampleAt(out.get(), ch, out->nb_samples - 1), first + out->nb_samples - 1);
      }
      sizes.push_back(out->nb_samples);
      ff::av_frame_unref(out.get());
    }
    EXPECT_EQ(ret, AVERROR_EOF);
    EXPECT_EQ(sizes, (std::vector<int>{1024, 1024, 1024, 1024, 904}));
  }
}

TEST_F(SyncQueueTest, AlignedAudioIsCutInPlace) {
  TSyncQueuePtr sq = NewQueue(SQ_FRAMES, 10000000, {false});
  SyncQueue *q = sq.get();
  SyncQueueFrameSamples(q, 0, 1024);
  TAVFramePtr in = AudioFrame(AV_SAMPLE_FMT_S16P, 2, 3072, 0, 0);
  const uint8_t *plane1 = in->extended_data[1];
  ASSERT_EQ(SyncQueueSend(q, 0, in.get()), 0);
  EXPECT_EQ(in->buf[0], nullptr);

  TAVFramePtr out(ff::av_frame_alloc());
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(SyncQueueReceive(q, 0, out.get()), 0);
    EXPECT_EQ(out->nb_samples, 1024);
    EXPECT_EQ(out->pts, i * 1024);
    EXPECT_EQ(out->extended_data[1], plane1 + i * 1024 * 2);
    EXPECT_EQ(SampleAt(out.get(), 1, 1023), i * 1024 + 1023);
    ff::av_frame_unref(out.get());
  }
  EXPECT_EQ(SyncQueueReceive(q, 0, out.get()), AVERROR(EAGAIN));
}

TEST_F(SyncQueueTest, FixedFrameSizeCountsFramesBySamples) {
  // A limit of 2 frames of 1024 samples is reached at 2048 samples, whatever the number
  // of frames sent.
  struct TCase {
    int Samples;     // per frame sent
    int ReachedWith; // the send that reaches the limit
  };
  for (const TCase &c : {TCase{600, 4}, TCase{2100, 1}}) {
    SCOPED_TRACE(c.Samples);
    LogLines.clear();
    TSyncQueuePtr sq = NewQueue(SQ_FRAMES, 10000000, {true});
    SyncQueue *q = sq.get();
    SyncQueueFrameSamples(q, 0, 1024);
    SyncQueueLimitFrames(q, 0, 2);
    for (int i = 1; i <= c.ReachedWith; i++) {
      TAVFramePtr frame = AudioFrame(AV_SAMPLE_FMT_S16, 1, c.Samples, (i - 1) * c.Samples, 0);
      ASSERT_EQ(SyncQueueSend(q, 0, frame.get()), 0);
      EXPECT_EQ(Logged("sq: 0 frames_max 2 reached\n"), i == c.ReachedWith) << "send " << i;
    }
  }
}

TEST_F(SyncQueueTest, AudioOfChangingLayoutIsRefusedNotMixed) {
  TSyncQueuePtr sq = NewQueue(SQ_FRAMES, 10000000, {false});
  SyncQueue *q = sq.get();
  SyncQueueFrameSamples(q, 0, 1024);
  // Copying six channels out of a stereo frame would read planes it does not have.
  TAVFramePtr surround = AudioFrame(AV_SAMPLE_FMT_S16P, 6, 1000, 0, 0);
  TAVFramePtr stereo = AudioFrame(AV_SAMPLE_FMT_S16P, 2, 1000, 1000, 1000);
  ASSERT_EQ(SyncQueueSend(q, 0, surround.get()), 0);
  ASSERT_EQ(SyncQueueSend(q, 0, stereo.get()), 0);
  TAVFramePtr out(ff::av_frame_alloc());
  EXPECT_EQ(SyncQueueReceive(q, 0, out.get()), AVERROR(EINVAL));
  EXPECT_EQ(out->buf[0], nullptr);
}

TEST_F(SyncQueueTest, TimeBaseChangeKeepsTheHead) {
  TSyncQueuePtr sq = NewQueue(SQ_PACKETS, 10000000, {true});
  SyncQueue *q = sq.get();
  ASSERT_EQ(Send(q, 0, 0, 10), 0);
  EXPECT_EQ(Drain(q), (V{{0, 0}}));
  // The stream switches to 1/90000 with its FIFO empty: its head stays at 10 ms.
  TAVPacketPtr untimed = Packet(AV_NOPTS_VALUE, 0, AVRational{1, 90000});
  ASSERT_EQ(SyncQueueSend(q, 0, untimed.get()), 0);
  ASSERT_EQ(SyncQueueSend(q, 0, nullptr), 0);
  EXPECT_TRUE(Logged("sq: finish 0; head ts 0.01\n"));
}

TEST_F(SyncQueueTest, MisuseIsAnAssertion) {
  TSyncQueuePtr sq = NewQueue(SQ_PACKETS, 10000000, {true});
  SyncQueue *q = sq.get();
  ASSERT_EQ(Send(q, 0, 0, 10), 0);
  TAVPacketPtr noTimeBase = Packet(10, 10, AVRational{0, 1});
  TAVPacketPtr otherTimeBase = Packet(10, 10, AVRational{1, 90000});
  TAVFramePtr frame(ff::av_frame_alloc());
  EXPECT_THROW(SyncQueueFrameSamples(q, 0, 1024), std::logic_error) << "frame size on a packet queue";
  EXPECT_THROW(SyncQueueSend(q, 0, noTimeBase.get()), std::logic_error) << "no time base";
  EXPECT_THROW(SyncQueueSend(q, 0, otherTimeBase.get()), std::logic_error) << "time base change while queued";
  EXPECT_THROW(SyncQueueSend(q, 1, otherTimeBase.get()), std::logic_error) << "no such stream";
  EXPECT_THROW(SyncQueueSend(q, 0, frame.get()), std::logic_error) << "frame to a packet queue";
  EXPECT_EQ(otherTimeBase->pts, 10);
}

// The scheduler feeds one queue from several encoder threads and drains it under the
// queue's lock; the queue keeps no state of its own outside the calls.
TEST_F(SyncQueueTest, SeveralThreadsUnderOneLock) {
  constexpr int Streams = 3, Items = 300;
  TSyncQueuePtr sq = NewQueue(SQ_PACKETS, 20000, {true, true, false});
  SyncQueue *q = sq.get();
  std::mutex lock;
  std::vector<std::vector<int64_t>> received(Streams);

  auto drain = [&](AVPacket *APkt) {
    int ret;
    while ((ret = SyncQueueReceive(q, -1, APkt)) >= 0) {
      received[ret].push_back(APkt->pts);
      ff::av_packet_unref(APkt);
    }
    return ret;
  };

  std::vector<std::thread> threads;
  for (int s = 0; s < Streams; s++)
    threads.emplace_back([&, s] {
      TAVPacketPtr pkt(ff::av_packet_alloc());
      TAVPacketPtr out(ff::av_packet_alloc());
      for (int i = 0; i <= Items; i++) {
        TAVPacketPtr item = i < Items ? Packet(i * 10, 10) : nullptr;
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(SyncQueueSend(q, unsigned(s), item.get()), 0);
        const int ret = drain(out.get());
        ASSERT_TRUE(ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) << ret;
      }
    });
  for (std::thread &t : threads)
    t.join();

  TAVPacketPtr out(ff::av_packet_alloc());
  EXPECT_EQ(drain(out.get()), AVERROR_EOF);
  for (int s = 0; s < Streams; s++) {
    ASSERT_EQ(received[s].size(), size_t(Items)) << s;
    for (int i = 0; i < Items; i++)
      ASSERT_EQ(received[s][i], i * 10) << s;
  }
}

} // namespace
