// The audio preview player on SDL2's dummy audio output: buffer sizes and defaults, the
// refusals, the fill callback called only while playing and with the buffer size, and a
// Close that does not wait for a running callback.
#include "FFLoad.h"
#include "SDL2Stubs.h"
#include "WavePlay.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Fixture: each test loads SDL2 with the dummy audio driver, so no sound hardware is needed, and
// unloads it afterwards.
class WavePlayTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The driver is chosen through the environment before the library is loaded; the last argument
    // replaces any value the caller already set.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_TRUE(FFLoader().Load(SDL2)) << FFLoader().LastErrMsg();
  }
  void TearDown() override { FFLoader().Unload(SDL2); }
};

// Open fills in zero fields: {0, 0, 0} becomes 22050 Hz stereo with 1024 samples, and a nonzero
// Samples is kept as given. Size is samples × channels × 2 bytes, for example 512 × 6 × 2 = 6144.
TEST_F(WavePlayTest, OpensPausedWithBuffersOfAbout46Milliseconds) {
  const struct {
    int Freq, Channels, Samples;
    int WantFreq, WantChannels, WantSamples, WantSize;
  } cases[] = {
      {44100, 2, 0, 44100, 2, 2048, 8192}, {48000, 2, 0, 48000, 2, 4096, 16384}, {0, 0, 0, 22050, 2, 1024, 4096},
      {8000, 6, 0, 8000, 6, 512, 6144},    {44100, 1, 1000, 44100, 1, 1000, 2000},
  };
  for (const auto &c : cases) {
    TWavePlayer player;
    TFF_AudioSpec want, got;
    want.freq = c.Freq;
    want.channels = c.Channels;
    want.samples = c.Samples;
    ASSERT_TRUE(player.Open(want, &got)) << player.LastErrMsg();
    EXPECT_EQ(got.freq, c.WantFreq);
    EXPECT_EQ(got.format, 0x8010);
    EXPECT_EQ(got.channels, c.WantChannels);
    EXPECT_EQ(got.samples, c.WantSamples) << c.Freq << " Hz";
    EXPECT_EQ(got.size, c.WantSize) << c.Freq << " Hz";
    EXPECT_TRUE(player.GetOpened());
    EXPECT_TRUE(player.FPaused());
  }
}

// Each refusal must set LastErrMsg and leave GetOpened false.
TEST_F(WavePlayTest, RefusalsLeaveThePlayerClosed) {
  TWavePlayer player;
  TFF_AudioSpec want;
  want.freq = 44100;
  // The player rejects the channel count with its own message.
  want.channels = 3;
  EXPECT_FALSE(player.Open(want, nullptr));
  EXPECT_EQ(player.LastErrMsg(), "3 channels not support.");
  EXPECT_FALSE(player.GetOpened());

  want.channels = 2;
  want.format = 0x0007; // no such sample format: SDL2's own words
  EXPECT_FALSE(player.Open(want, nullptr));
  EXPECT_EQ(player.LastErrMsg(), "Invalid source format");
  EXPECT_FALSE(player.GetOpened());
  want.format = 0;
  // For a negative rate only a non-empty message is required, not its wording.
  want.freq = -44100;
  EXPECT_FALSE(player.Open(want, nullptr));
  EXPECT_FALSE(player.LastErrMsg().empty());
  EXPECT_FALSE(player.GetOpened());

  // With SDL2 unloaded, Open finds no output device.
  FFLoader().Unload(SDL2);
  want.freq = 44100;
  EXPECT_FALSE(player.Open(want, nullptr));
  EXPECT_EQ(player.LastErrMsg(), "No wave audio playing devices found.");
}

// Shared between the test thread and the callback thread, so the counters are atomic.
struct TCalls {
  std::atomic<int> Count{0};
  std::atomic<int> WrongLength{0};
  std::atomic<bool> Paused{true}; // set by the test once Pause has returned
  std::atomic<int> WhilePaused{0};
  int Expected = 0;
  // Counts calls whose length differs from the opened buffer size, and calls made while the test
  // holds Paused true.
  static void Fill(void *AUserData, uint8_t *AStream, int ALen) {
    auto *self = static_cast<TCalls *>(AUserData);
    if (ALen != self->Expected)
      self->WrongLength++;
    if (self->Paused)
      self->WhilePaused++;
    memset(AStream, 1, ALen);
    self->Count++;
  }
};

TEST_F(WavePlayTest, CallbackRunsOnlyWhilePlaying) {
  TWavePlayer player;
  TCalls calls;
  TFF_AudioSpec want, got;
  want.freq = 44100;
  want.callback = TCalls::Fill;
  want.userdata = &calls;
  ASSERT_TRUE(player.Open(want, &got)) << player.LastErrMsg();
  // Written before Resume. No callback runs while paused, as the next check shows, so no call
  // reads it earlier.
  calls.Expected = got.size;
  // 300 ms is several 46 ms buffers (2048 samples at 44100 Hz), enough for a stray call to show.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.Count, 0) << "paused after Open";

  calls.Paused = false;
  player.Resume();
  EXPECT_FALSE(player.FPaused());
  // Four calls show the refills continue rather than happening once.
  EXPECT_TRUE(WaitFor([&] { return calls.Count >= 4; })) << "not called while playing";
  player.Pause();
  calls.Paused = true;
  calls.WhilePaused = 0;
  EXPECT_TRUE(player.FPaused());
  // The refill thread may have chosen to fill one more buffer just before the pause;
  // no further call may start however long the pause lasts.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(calls.WhilePaused, 1) << "called while paused";
  EXPECT_EQ(calls.WrongLength, 0);

  // Resuming from this count must add at least one more call.
  const int paused = calls.Count;
  calls.Paused = false;
  player.Resume();
  EXPECT_TRUE(WaitFor([&] { return calls.Count > paused; }));
  player.Close();
  EXPECT_FALSE(player.GetOpened());
}

// The callback spins until Release, so Pause and Close run while a call is still inside it. The
// one-second bound shows Close returns without joining that call.
TEST_F(WavePlayTest, CloseDoesNotWaitForARunningCallback) {
  struct TBlocking {
    std::atomic<int> Entered{0};
    std::atomic<bool> Release{false};
    static void Fill(void *AUserData, uint8_t *, int) {
      auto *self = static_cast<TBlocking *>(AUserData);
      self->Entered++;
      while (!self->Release)
        std::this_thread::sleep_for(1ms);
    }
  } blocking;
  {
    TWavePlayer player;
    TFF_AudioSpec want;
    want.freq = 48000;
    want.callback = TBlocking::Fill;
    want.userdata = &blocking;
    ASSERT_TRUE(player.Open(want, nullptr)) << player.LastErrMsg();
    player.Resume();
    ASSERT_TRUE(WaitFor([&] { return blocking.Entered == 1; }));
    const auto start = steady_clock::now();
    player.Pause();
    player.Close();
    EXPECT_LT(steady_clock::now() - start, 1s);
    EXPECT_FALSE(player.GetOpened());
    // Releasing lets the stuck call return. The 100 ms wait gives any further call time to appear.
    blocking.Release = true;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(blocking.Entered, 1) << "called again after Close";

    // The player opens again after that.
    ASSERT_TRUE(player.Open(want, nullptr)) << player.LastErrMsg();
  }
  // The reopened player was never resumed, so destroying it added no call.
  EXPECT_EQ(blocking.Entered, 1);
}

} // namespace
