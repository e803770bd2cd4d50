// Base component (version, time-outs, About box, floating-point masking) and the task's
// I/O interruption: the two interrupt callbacks, alone and inside a blocked library read.
#include "FFBaseComponent.h"
#include "FFLog.h"
#include "FFmpeg.h"
#include "TestSupport.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fenv.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

class TTestComponent : public TFFBaseComponent {
public:
  explicit TTestComponent(std::string AClassName) : FClassName(std::move(AClassName)) {}
  std::string ClassName() const override { return FClassName; }

private:
  std::string FClassName;
};

TEST(FFBaseComponentTest, DefaultsAndAboutBox) {
  TTestComponent c("TRORoderuz");
  EXPECT_EQ(c.Version(), "10.6a");
  EXPECT_EQ(c.About(), "");
  EXPECT_EQ(c.ReadTimeout(), 30000);
  EXPECT_EQ(c.WriteTimeout(), 30000);

  TAboutBox box = c.AboutBox();
  EXPECT_EQ(box.Title, "About RORoderuz");
  EXPECT_EQ(box.FirstLine, "RORoderuz - Version 10.6a ");
  EXPECT_EQ(box.CloseButton, "&Close");
  EXPECT_FALSE(box.LongName.empty());
  EXPECT_FALSE(box.Copyright.empty());
  EXPECT_EQ(box.LinkTarget, box.WebAddress + "/?from=vcl_about_roroderuz");

  EXPECT_EQ(TTestComponent("Widget").AboutBox().Title, "About Widget");
}

TEST(FFBaseComponentTest, NestedFPUMaskingNeedsOneRestorePerDisable) {
  const int startup = fegetexcept();
  feenableexcept(FE_DIVBYZERO);
  TFFBaseComponent::DisableFPUExceptions();
  EXPECT_TRUE(TFFBaseComponent::FPUExceptionsDisabled());
  EXPECT_EQ(fegetexcept(), 0); // everything masked
  // Only the outermost calls touch the mask: a change in between survives the inner pair.
  feenableexcept(FE_OVERFLOW);
  TFFBaseComponent::DisableFPUExceptions();
  EXPECT_EQ(fegetexcept(), FE_OVERFLOW);
  TFFBaseComponent::RestoreFPUExceptions();
  EXPECT_TRUE(TFFBaseComponent::FPUExceptionsDisabled());
  EXPECT_EQ(fegetexcept(), FE_OVERFLOW);
  TFFBaseComponent::RestoreFPUExceptions();
  EXPECT_FALSE(TFFBaseComponent::FPUExceptionsDisabled());
  EXPECT_EQ(fegetexcept(), startup);
  // An unmatched restore changes nothing.
  feenableexcept(FE_INVALID);
  TFFBaseComponent::RestoreFPUExceptions();
  EXPECT_FALSE(TFFBaseComponent::FPUExceptionsDisabled());
  EXPECT_EQ(fegetexcept(), startup | FE_INVALID);
  fedisableexcept(FE_ALL_EXCEPT);
  feenableexcept(startup);
}

// Records the task's own log lines, delivered synchronously on the logging thread.
class InterruptTest : public ::testing::Test {
protected:
  void SetUp() override {
    EnsureLibAV();
    FFLogWorker().SetSynchronous(true);
    FFLogWorker().SetOnLog([this](TObject *Sender, uint32_t, int32_t, TLogLevel ALevel, const std::string &AMsg) {
      if (Sender != &FTask)
        return;
      std::lock_guard<std::mutex> g(FLock);
      FLines.push_back({ALevel, AMsg});
    });
  }
  void TearDown() override {
    FFLogWorker().SetOnLog(nullptr);
    FFLogWorker().SetSynchronous(false);
  }

  // The messages logged since the last call, each required to be at llInfo.
  std::vector<std::string> TakeMessages() {
    std::lock_guard<std::mutex> g(FLock);
    std::vector<std::string> msgs;
    for (auto &[level, line] : FLines) {
      EXPECT_EQ(level, llInfo) << line;
      msgs.push_back(line);
    }
    FLines.clear();
    return msgs;
  }
  static bool EndsWith(const std::string &AText, const std::string &AEnd) {
    return AText.size() >= AEnd.size() && AText.compare(AText.size() - AEnd.size(), AEnd.size(), AEnd) == 0;
  }

  TBaseFFmpeg FTask;
  std::mutex FLock;
  std::vector<std::pair<TLogLevel, std::string>> FLines;
};

TEST_F(InterruptTest, CallbackRules) {
  EXPECT_EQ(FTask.FReadCallback.callback(FTask.FReadCallback.opaque), 0); // nothing pending
  EXPECT_EQ(FTask.FReadCallback.opaque, &FTask);
  EXPECT_EQ(FTask.FWriteCallback.opaque, &FTask);
  const int64_t now = ff::av_gettime_relative();
  const int64_t hourAgo = now - int64_t(3600) * 1000000;
  const struct {
    bool Write;
    bool Broken;
    int32_t Timeout;
    int64_t Stamp;
    int Result;
    const char *Message; // "" = none
  } cases[] = {
      {false, false, 30000, INT64_MAX, 0, ""},
      {false, false, 30000, now, 0, ""},
      {false, false, 50, now - 100000, 1, "connecting/reading timeout"},
      {false, false, 30000, 0, 1, "connecting/reading canceled"},
      {false, false, 0, hourAgo, 0, ""}, // time-out disabled
      {false, false, -5, 0, 0, ""},
      {false, true, 0, INT64_MAX, 1, "reading broken"}, // a stop ends reading regardless
      {false, false, INT32_MAX, hourAgo, 0, ""},        // a long time-out does not wrap around
      {true, false, 30000, INT64_MAX, 0, ""},
      {true, true, 30000, now, 0, ""}, // a stop does not abort writing
      {true, false, 50, now - 100000, 1, "connecting/writing timeout"},
      {true, false, 30000, 0, 1, "connecting/writing canceled"},
      {true, false, 0, hourAgo, 0, ""},
      {true, false, -1, 0, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.Write ? "write" : "read") << " broken=" << c.Broken
                                      << " timeout=" << c.Timeout << " stamp=" << c.Stamp);
    FTask.FBroken = c.Broken;
    if (c.Write) {
      FTask.FWriteTimeout = c.Timeout;
      FTask.FLastWrite = c.Stamp;
      EXPECT_EQ(TBaseFFmpeg::WriteInterruptCallback(&FTask), c.Result);
    } else {
      FTask.FReadTimeout = c.Timeout;
      FTask.FLastRead = c.Stamp;
      EXPECT_EQ(TBaseFFmpeg::ReadInterruptCallback(&FTask), c.Result);
    }
    auto msgs = TakeMessages();
    if (*c.Message) {
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_TRUE(EndsWith(msgs[0], c.Message)) << msgs[0];
    } else {
      EXPECT_TRUE(msgs.empty()) << msgs[0];
    }
  }

  FTask.FBroken = false;
  FTask.FReadTimeout = 30000;
  FTask.StampRead();
  EXPECT_EQ(TBaseFFmpeg::ReadInterruptCallback(&FTask), 0);
  FTask.CancelRead();
  EXPECT_EQ(TBaseFFmpeg::ReadInterruptCallback(&FTask), 1);
  FTask.FWriteTimeout = 30000;
  FTask.StampWrite();
  EXPECT_EQ(TBaseFFmpeg::WriteInterruptCallback(&FTask), 0);
  FTask.CancelWrite();
  EXPECT_EQ(TBaseFFmpeg::WriteInterruptCallback(&FTask), 1);
  TakeMessages();
}

// The relative clock counts from an unspecified start, on Linux the boot: shortly after
// it, a cancel (stamp 0) lies less than a time-out in the past. A cancel must still end
// the operation, whatever the clock reads.
int64_t GFakeClock = 0;
int64_t FakeClock() { return GFakeClock; }

TEST_F(InterruptTest, CancelEndsTheOperationWhateverTheClockReads) {
  struct TClockSwap {
    decltype(ff::av_gettime_relative) Saved = ff::av_gettime_relative;
    TClockSwap() { ff::av_gettime_relative = FakeClock; }
    ~TClockSwap() { ff::av_gettime_relative = Saved; }
  } swap;
  FTask.FReadTimeout = 30000;
  FTask.FWriteTimeout = 30000;
  for (int64_t now : {int64_t(1), int64_t(5) * 1000000, int64_t(30000) * 1000, int64_t(3600) * 1000000}) {
    SCOPED_TRACE(now);
    GFakeClock = now;
    FTask.CancelRead();
    EXPECT_EQ(TBaseFFmpeg::ReadInterruptCallback(&FTask), 1);
    FTask.CancelWrite();
    EXPECT_EQ(TBaseFFmpeg::WriteInterruptCallback(&FTask), 1);
    auto msgs = TakeMessages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_TRUE(EndsWith(msgs[0], "connecting/reading canceled")) << msgs[0];
    EXPECT_TRUE(EndsWith(msgs[1], "connecting/writing canceled")) << msgs[1];
    // A fresh stamp at that clock reading is not expired.
    FTask.StampRead();
    EXPECT_EQ(TBaseFFmpeg::ReadInterruptCallback(&FTask), 0);
  }
}

// An input that never delivers data: the read end of a pipe whose writer stays silent.
// The library retries the empty non-blocking read and polls the read callback meanwhile.
class StalledInputTest : public InterruptTest {
protected:
  void SetUp() override {
    InterruptTest::SetUp();
    ASSERT_EQ(pipe(FPipe), 0);
    ASSERT_EQ(fcntl(FPipe[0], F_SETFL, fcntl(FPipe[0], F_GETFL) | O_NONBLOCK), 0);
  }
  void TearDown() override {
    close(FPipe[0]);
    close(FPipe[1]);
    InterruptTest::TearDown();
  }

  // Opens the pipe as the task's input; the library's result and the time it took.
  // APolls, when given, counts the library's calls of the read callback.
  int OpenStalledInput(std::chrono::milliseconds &AElapsed, std::atomic<int> *APolls = nullptr) {
    AVFormatContext *ctx = ff::avformat_alloc_context();
    ctx->interrupt_callback = FTask.FReadCallback;
    FPolls = APolls;
    if (APolls)
      ctx->interrupt_callback = {&CountingCallback, this};
    std::string url = "pipe:" + std::to_string(FPipe[0]);
    auto start = std::chrono::steady_clock::now();
    FTask.StampRead();
    int ret = ff::avformat_open_input(&ctx, url.c_str(), nullptr, nullptr);
    AElapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ff::avformat_close_input(&ctx);
    return ret;
  }

  static int CountingCallback(void *AOpaque) {
    auto *self = static_cast<StalledInputTest *>(AOpaque);
    (*self->FPolls)++;
    return TBaseFFmpeg::ReadInterruptCallback(&self->FTask);
  }

  int FPipe[2] = {-1, -1};
  std::atomic<int> *FPolls = nullptr;
};

TEST_F(StalledInputTest, ReadTimeoutAbortsTheOpen) {
  FTask.FReadTimeout = 300;
  std::chrono::milliseconds elapsed;
  EXPECT_EQ(OpenStalledInput(elapsed), AVERROR_EXIT);
  EXPECT_GE(elapsed.count(), 300);
  EXPECT_LT(elapsed.count(), 10000);
  auto msgs = TakeMessages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_TRUE(EndsWith(msgs[0], "connecting/reading timeout")) << msgs[0];
}

TEST_F(StalledInputTest, StopEndsTheReadWithoutTimeout) {
  FTask.FReadTimeout = 0;
  // The stop comes once the library has asked the callback a few times, so the open is
  // known to be blocked in its read when it arrives.
  std::atomic<int> polls{0};
  std::thread stopper([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (polls < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    FTask.FBroken = true;
  });
  std::chrono::milliseconds elapsed;
  int ret = OpenStalledInput(elapsed, &polls);
  stopper.join();
  EXPECT_GE(polls, 3);
  EXPECT_EQ(ret, AVERROR_EXIT);
  EXPECT_LT(elapsed.count(), 10000);
  auto msgs = TakeMessages();
  ASSERT_FALSE(msgs.empty());
  for (const auto &m : msgs)
    EXPECT_TRUE(EndsWith(m, "reading broken")) << m;
}

} // namespace
