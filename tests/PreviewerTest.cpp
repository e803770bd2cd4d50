// The preview window on SDL2's dummy video: created by the first picture with its size and
// time caption, following later pictures, closed by the user, one window per previewer,
// and previewers destroyed while pictures are still on their way.
#include "FFLoad.h"
#include "FormatConvert.h"
#include "Previewer.h"
#include "SDL2Stubs.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

class PreviewerTest : public ::testing::Test {
protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_TRUE(FFLoader().Load(SDL2)) << FFLoader().LastErrMsg();
  }
  void TearDown() override { FFLoader().Unload(SDL2); }
};

void Gradient(TBitmap &ABitmap) {
  for (int y = 0; y < ABitmap.Height(); y++)
    for (int x = 0; x < ABitmap.Stride(); x++)
      ABitmap.ScanLine(y)[x] = uint8_t(x + y);
}

bool Shown(TPreviewer &APreviewer, int64_t AFrames) {
  return WaitFor([&] { return APreviewer.WindowState().FramesShown >= AFrames; });
}

TEST_F(PreviewerTest, FirstPictureCreatesTheWindowAndLaterOnesFollow) {
  TPreviewer previewer;
  TBitmap bitmap(160, 90, pf32bit);
  Gradient(bitmap);
  // 1 h 2 min 3.004 s; the caption adds 5 ms before cutting to milliseconds.
  EXPECT_TRUE(previewer.PaintFrame(bitmap, 7, 3723004000));
  ASSERT_TRUE(Shown(previewer, 1));
  auto state = previewer.WindowState();
  EXPECT_NE(state.WindowID, 0u);
  EXPECT_EQ(state.Width, 160);
  EXPECT_EQ(state.Height, 90);
  EXPECT_EQ(state.Title, "01:02:03.009");
  EXPECT_EQ(previewer.FrameNumber(), 7);

  const uint32_t window = state.WindowID;
  const TBMPPixelFormat formats[] = {pf24bit, pf16bit, pf15bit, pf8bit};
  for (size_t i = 0; i < std::size(formats); i++) {
    TBitmap other(200 + int(i), 100, formats[i]);
    Gradient(other);
    EXPECT_TRUE(previewer.PaintFrame(other, 8, AV_NOPTS_VALUE));
    ASSERT_TRUE(Shown(previewer, 2 + int64_t(i))) << "bitmap format " << formats[i];
    state = previewer.WindowState();
    EXPECT_EQ(state.WindowID, window) << "the same window";
    EXPECT_EQ(state.Width, 200 + int(i));
    EXPECT_EQ(state.Height, 100);
    EXPECT_EQ(state.Title, "N/A");
  }

  TBitmap empty;
  EXPECT_TRUE(previewer.PaintFrame(empty, 9, 0)) << "an empty bitmap paints nothing";
}

// A picture larger than the display (the dummy display: 1024×768) is shown scaled down to
// fit it, aspect kept, and the caption says the scale; a small one again at its size.
TEST_F(PreviewerTest, ALargePictureIsScaledToFitTheDisplay) {
  TPreviewer previewer;
  TBitmap large(1920, 1080, pf32bit);
  Gradient(large);
  EXPECT_TRUE(previewer.PaintFrame(large, 1, 1000000));
  ASSERT_TRUE(Shown(previewer, 1));
  auto state = previewer.WindowState();
  EXPECT_LE(state.Width, 1024);
  EXPECT_LE(state.Height, 768);
  EXPECT_GE(state.Width, 900);
  EXPECT_NEAR(double(state.Width) / state.Height, 1920.0 / 1080, 0.01);
  EXPECT_EQ(state.Title, "00:00:01.005 - " + std::to_string(state.Width * 100 / 1920) + "%");
  TBitmap small(320, 240, pf32bit);
  EXPECT_TRUE(previewer.PaintFrame(small, 2, 2000000));
  ASSERT_TRUE(Shown(previewer, 2));
  state = previewer.WindowState();
  EXPECT_EQ(state.Width, 320);
  EXPECT_EQ(state.Height, 240);
  EXPECT_EQ(state.Title, "00:00:02.005");
}

void CloseWindow(uint32_t AWindowID) {
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.event = SDL_WINDOWEVENT_CLOSE;
  event.window.windowID = AWindowID;
  ASSERT_EQ(ff::SDL_PushEvent(&event), 1) << ff::SDL_GetError();
}

TEST_F(PreviewerTest, TwoPreviewersHaveTwoWindowsAndClosingOneStopsOnlyIt) {
  TPreviewer first, second;
  TBitmap bitmap(64, 48, pf32bit);
  EXPECT_TRUE(first.PaintFrame(bitmap, 1, 0));
  EXPECT_TRUE(second.PaintFrame(bitmap, 1, 0));
  ASSERT_TRUE(Shown(first, 1));
  ASSERT_TRUE(Shown(second, 1));
  const uint32_t window = first.WindowState().WindowID;
  EXPECT_NE(window, second.WindowState().WindowID);

  CloseWindow(window);
  ASSERT_TRUE(WaitFor([&] { return first.Closed(); }));
  EXPECT_FALSE(first.PaintFrame(bitmap, 2, 40000)) << "painting after the user closed the window";
  EXPECT_TRUE(WaitFor([&] { return first.WindowState().WindowID == 0; })) << "the window is destroyed";

  EXPECT_FALSE(second.Closed());
  EXPECT_TRUE(second.PaintFrame(bitmap, 2, 40000));
  EXPECT_TRUE(Shown(second, 2));
}

TEST_F(PreviewerTest, DestroyedWhilePicturesAreOnTheirWay) {
  std::atomic<bool> stop{false};
  std::atomic<int> painted{0};
  // Another task keeps painting into its own window all the while.
  std::thread other([&] {
    TPreviewer previewer;
    TBitmap bitmap(320, 240, pf32bit);
    while (!stop) {
      if (previewer.PaintFrame(bitmap, painted, painted * 40000))
        painted++;
      std::this_thread::sleep_for(1ms);
    }
  });
  TBitmap bitmap(320, 240, pf24bit);
  for (int i = 0; i < 20; i++) {
    TPreviewer previewer;
    for (int frame = 0; frame <= i % 3; frame++)
      EXPECT_TRUE(previewer.PaintFrame(bitmap, frame, frame * 40000));
  }
  EXPECT_TRUE(WaitFor([&] { return painted > 20; }));
  stop = true;
  other.join();

  // The service started again by a later previewer still works.
  TPreviewer again;
  EXPECT_TRUE(again.PaintFrame(bitmap, 0, 0));
  EXPECT_TRUE(Shown(again, 1));
}

TEST_F(PreviewerTest, WithoutSDL2ThePreviewStops) {
  FFLoader().Unload(SDL2);
  TPreviewer previewer;
  TBitmap bitmap(16, 16, pf32bit);
  previewer.PaintFrame(bitmap, 0, 0);
  EXPECT_TRUE(WaitFor([&] { return !previewer.PaintFrame(bitmap, 1, 40000); }));
  EXPECT_TRUE(previewer.Closed());
}

} // namespace
