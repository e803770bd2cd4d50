// Picture → 32-bit bitmap → picture of a 1080p yuv420p frame through the format converter
// (PictureToRGB into the bitmap, BitmapToRGB, RGBToPicture: a video hook's round trip)
// against a direct pair of sws_scale calls (yuv420p → bgra and back, contexts made once),
// on the same libraries in the same run. Prints the milliseconds per frame of each and
// their ratio (aim: at most 1.05).
#include "AVUtilStubs.h"
#include "BenchSupport.h"
#include "FFUtils.h"
#include "FormatConvert.h"
#include "SwScaleStubs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int Width = 1920, Height = 1080;
constexpr int FramesPerRound = 20, Rounds = 9;

// A picture in library memory (aligned rows), freed with av_free.
struct TImage {
  TAVPicture pic{};
  TAVMem<uint8_t> mem;
  TImage(AVPixelFormat AFormat) {
    if (ff::av_image_alloc(pic.data, pic.linesize, Width, Height, AFormat, 64) >= 0)
      mem.reset(pic.data[0]);
  }
};

double MsPerFrame(const std::function<bool()> &AFrame) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < FramesPerRound; i++)
    if (!AFrame())
      return -1;
  return Seconds(start) * 1000.0 / FramesPerRound;
}

} // namespace

int main() {
  if (!LoadBenchLibraries())
    return 1;
  TImage src(AV_PIX_FMT_YUV420P), dst(AV_PIX_FMT_YUV420P), rgb(AV_PIX_FMT_BGRA);
  if (!src.mem || !dst.mem || !rgb.mem) {
    fprintf(stderr, "cannot allocate the pictures\n");
    return 1;
  }
  for (int y = 0; y < Height; y++)
    for (int x = 0; x < Width; x++) {
      src.pic.data[0][y * src.pic.linesize[0] + x] = uint8_t(16 + (x + y) % 220);
      if (x < Width / 2 && y < Height / 2) {
        src.pic.data[1][y * src.pic.linesize[1] + x] = uint8_t(64 + x % 128);
        src.pic.data[2][y * src.pic.linesize[2] + x] = uint8_t(64 + y % 128);
      }
    }

  TSwsContextPtr toRGB(ff::sws_getContext(Width, Height, AV_PIX_FMT_YUV420P, Width, Height, AV_PIX_FMT_BGRA,
                                          SWS_BICUBIC, nullptr, nullptr, nullptr));
  TSwsContextPtr fromRGB(ff::sws_getContext(Width, Height, AV_PIX_FMT_BGRA, Width, Height, AV_PIX_FMT_YUV420P,
                                            SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!toRGB || !fromRGB) {
    fprintf(stderr, "cannot create the scaler contexts\n");
    return 1;
  }
  auto direct = [&] {
    return ff::sws_scale(toRGB.get(), src.pic.data, src.pic.linesize, 0, Height, rgb.pic.data, rgb.pic.linesize) > 0 &&
           ff::sws_scale(fromRGB.get(), rgb.pic.data, rgb.pic.linesize, 0, Height, dst.pic.data, dst.pic.linesize) > 0;
  };
  TFormatConverter conv;
  auto converter = [&] {
    return conv.PictureToRGB(src.pic.data, src.pic.linesize, AV_PIX_FMT_YUV420P, Width, Height, true) &&
           conv.BitmapToRGB() && conv.RGBToPicture(dst.pic.data, dst.pic.linesize, AV_PIX_FMT_YUV420P, Width, Height);
  };
  // Warm-up: contexts, buffers and the bitmap are made here.
  if (MsPerFrame(direct) < 0 || MsPerFrame(converter) < 0) {
    fprintf(stderr, "conversion failed: %s\n", conv.LastErrMsg().c_str());
    return 1;
  }
  std::vector<double> directMs, converterMs;
  // Rounds alternate which of the two goes first.
  for (int r = 0; r < Rounds; r++) {
    if (r % 2)
      directMs.push_back(MsPerFrame(direct));
    converterMs.push_back(MsPerFrame(converter));
    if (r % 2 == 0)
      directMs.push_back(MsPerFrame(direct));
  }
  // The best round of each: the machine is shared, and other work only adds time.
  const double d = *std::min_element(directMs.begin(), directMs.end());
  const double c = *std::min_element(converterMs.begin(), converterMs.end());
  printf("1080p yuv420p -> 32-bit bitmap -> yuv420p (best of %d rounds of %d frames): converter %.2f ms/frame, "
         "direct sws_scale pair %.2f ms/frame, converter / direct = %.3f (aim <= 1.05); medians %.2f and %.2f\n",
         Rounds, FramesPerRound, c, d, c / d, Median(converterMs), Median(directMs));
  return 0;
}
