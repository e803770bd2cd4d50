// Frames per second that the frame output adapter delivers to OnWriteFrame for raw BGR
// pictures at 640x360, against the same task writing the same stream to /dev/null with
// the library's raw video muxer. Each figure is the median of five runs taken in turns.
// Usage: bench_frameoutput [--seconds S] (length of the source, default 12).
#include "BenchSupport.h"
#include "FFLog.h"
#include "FrameOutput.h"
#include "MediaFixtures.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

int main(int argc, char **argv) {
  double seconds = 12;
  for (int i = 1; i + 1 < argc; i++)
    if (!strcmp(argv[i], "--seconds"))
      seconds = atof(argv[++i]);
  if (!LoadBenchLibraries())
    return 1;
  std::string err;
  if (RegisterFrameOutputFormats(&err) < 0) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  FFLogWorker().SetLogLevel(llError);
  const fs::path dir = BenchScratchDir("bench_frameoutput");
  const std::string src = (dir / "src.mkv").string();
  TClipSpec spec;
  spec.duration = seconds;
  spec.video.emplace_back();
  spec.video[0].codec = "mpeg4";
  spec.video[0].width = 640;
  spec.video[0].height = 360;
  if (MakeMediaClip(src, spec, &err) < 0) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  const std::string common = "-i " + src + " -c:v rawvideo -pix_fmt bgr24 -s 640x360 ";
  TFrameOutputAdapter adapter;
  std::atomic<int64_t> delivered{0}, bytes{0};
  adapter.SetOnWriteFrame([&](TObject *, POutputFrameInfo AInfo) {
    delivered++;
    bytes += AInfo->Packet->size;
  });
  const std::string commands[2] = {common + "-f rawrgb " + adapter.Address(), common + "-f rawvideo -y /dev/null"};
  std::vector<double> times[2];
  int64_t frames = 0;
  for (int round = 0; round < 5; round++)
    for (int v = 0; v < 2; v++) {
      delivered = 0;
      const double took = EngineRun({commands[v]}, 1);
      if (took < 0)
        return 1;
      times[v].push_back(took);
      if (v == 0)
        frames = delivered;
    }
  fs::remove_all(dir);
  const int64_t expected = int64_t(seconds * 25 + 0.5);
  const double adapterFps = frames / Median(times[0]);
  const double nullFps = frames / Median(times[1]); // the same stream
  printf("frames delivered to OnWriteFrame: %" PRId64 " (source %" PRId64 ")\n", frames, expected);
  printf("adapter (rawrgb 640x360):   %.0f fps (median %.3f s)\n", adapterFps, Median(times[0]));
  printf("/dev/null (rawvideo):       %.0f fps (median %.3f s)\n", nullFps, Median(times[1]));
  printf("ratio adapter / dev-null:   %.3f (aim >= 0.95)\n", adapterFps / nullFps);
  return 0;
}
