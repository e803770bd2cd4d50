// Frame hooks and preview taps against the same transcode without them, all measured in
// one run on a 720p H.264 source converted to libx264:
//  (a) an output video hook that draws the frame number as text on every picture (the
//      picture goes to a 32-bit bitmap and back: one conversion each way);
//  (b) preview bitmaps at 10 per second (OnPreviewBitmap with a 100 ms interval).
// Each figure is the median wall time of five runs, taken in turns so that a change of the
// machine's load touches every variant alike.
// Usage: bench_hooks [--seconds S] (length of the source, default 4).
#include "BenchSupport.h"
#include "FFLog.h"
#include "MediaFixtures.h"

#include <atomic>
#include <cstring>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// Digits of a 3 x 5 font, one row of three bits per entry, top row first.
const uint8_t Digits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
                               {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
                               {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

// Writes ANumber in white digits of AScale pixels per font dot at the bitmap's top left.
void DrawNumber(TBitmap &ABitmap, int ANumber, int AScale) {
  const std::string text = std::to_string(ANumber);
  for (size_t c = 0; c < text.size(); c++)
    for (int row = 0; row < 5 * AScale && row < ABitmap.Height(); row++) {
      uint32_t *line = reinterpret_cast<uint32_t *>(ABitmap.ScanLine(row));
      for (int col = 0; col < 3 * AScale; col++) {
        const int x = int(c) * 4 * AScale + col;
        if (x < ABitmap.Width() && (Digits[text[c] - '0'][row / AScale] >> (2 - col / AScale) & 1))
          line[x] = 0xffffffffu;
      }
    }
}

int RunBenchmark(const fs::path &ADir, double ASeconds) {
  const std::string src = (ADir / "src720.mp4").string();
  TClipSpec spec = AVClipSpec(ASeconds);
  spec.video[0].codec = "libx264";
  spec.video[0].width = 1280;
  spec.video[0].height = 720;
  spec.video[0].options = {{"preset", "veryfast"}};
  spec.audio.clear();
  std::string err;
  if (MakeMediaClip(src, spec, &err) < 0) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  const std::string cmd =
      "-i " + src + " -c:v libx264 -preset veryfast -y " + (ADir / "out.mp4").string();
  const int frames = int(ASeconds * 25);

  std::atomic<int> hooked{0}, previews{0};
  TEventOptions videoHook;
  videoHook.VideoOutputHook = true;
  const std::function<const TEventOptions *(TCustomEncoder &)> variants[3] = {
      nullptr,
      [&](TCustomEncoder &AEncoder) {
        AEncoder.SetOnVideoOutputHook([&](TCustomEncoder *, THookInfo *AInfo) {
          DrawNumber(*AInfo->Bitmap, AInfo->FrameNumber, 8);
          hooked++;
        });
        return &videoHook;
      },
      [&](TCustomEncoder &AEncoder) {
        AEncoder.SetPreviewInterval(100);
        AEncoder.SetPreviewBitmap(true);
        AEncoder.SetOnPreviewBitmap([&](TCustomEncoder *, const TPreviewInfo &) { previews++; });
        return static_cast<const TEventOptions *>(nullptr);
      },
  };
  std::vector<double> times[3];
  for (int round = 0; round < 5; round++)
    for (int v = 0; v < 3; v++) {
      const double took = EngineRun({cmd}, 1, 0, variants[v]);
      if (took < 0)
        return 1;
      times[v].push_back(took);
    }
  if (hooked != 5 * frames) {
    fprintf(stderr, "the hook saw %d pictures, %d expected\n", hooked.load(), 5 * frames);
    return 1;
  }
  const double plain = Median(times[0]), hook = Median(times[1]), preview = Median(times[2]);
  printf("720p H.264 -> libx264 (veryfast), %d pictures, median of 5 on %u cores:\n", frames,
         std::thread::hardware_concurrency());
  printf("    no hooks                         %7.3f s\n", plain);
  printf("    output video hook drawing text   %7.3f s  ratio %.3f (aim <= 1.15)\n", hook, hook / plain);
  printf("    preview bitmaps every 100 ms     %7.3f s  ratio %.3f (aim <= 1.03), %.1f bitmaps per second\n",
         preview, preview / plain, previews / 5.0 / preview);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  double seconds = 4;
  if (argc == 3 && strcmp(argv[1], "--seconds") == 0)
    seconds = atof(argv[2]);
  if (seconds <= 0 || seconds > 60) {
    fprintf(stderr, "usage: bench_hooks [--seconds S]   (0 < S <= 60)\n");
    return 2;
  }
  if (!LoadBenchLibraries())
    return 1;
  FFLogWorker().SetLogLevel(llError);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = BenchScratchDir("bench_hooks");
  const int ret = RunBenchmark(dir, seconds);
  fs::remove_all(dir);
  return ret;
}
