// Tasks in a process of their own against tasks in this process: the same transcode of a
// 720p H.264 + AAC source to 540p libx264 + AAC, as one task and as four tasks at once
// (Start(4)), through the encoder component with IsolateTasks on and off. Each figure is
// the wall time of the whole job, from the component's creation (AddTask included, which
// starts the child and waits for its parse) to the final termination notice; the rounds
// alternate which mode goes first, and the medians and their ratio isolated / in-process
// are printed (the aim: at most 1.02, the children's start being the only extra work).
// Usage: bench_isolate [--seconds S] [--rounds N] (source length, default 6; rounds,
// default 5).
#include "BenchSupport.h"
#include "MediaFixtures.h"

#include <cstdio>

namespace {

namespace fs = std::filesystem;

// Seconds of one job, -1 when a task could not be added or failed.
double Job(const std::vector<std::string> &ACommands, bool AIsolate) {
  const auto start = std::chrono::steady_clock::now();
  const double run = EngineRun(ACommands, int(ACommands.size()), 0, [&](TCustomEncoder &AEncoder) {
    AEncoder.SetIsolateTasks(AIsolate);
    return nullptr;
  });
  return run < 0 ? -1 : Seconds(start);
}

} // namespace

int main(int argc, char **argv) {
  double seconds = 6;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--seconds") == 0)
      seconds = atof(argv[i + 1]);
    else if (strcmp(argv[i], "--rounds") == 0)
      rounds = atoi(argv[i + 1]);
  }
  if (seconds <= 0 || rounds < 1) {
    fprintf(stderr, "usage: bench_isolate [--seconds S] [--rounds N]\n");
    return 2;
  }
  if (!LoadBenchLibraries())
    return 1;
  const fs::path dir = BenchScratchDir("bench_isolate");
  const std::string source = (dir / "source.mp4").string();
  std::string error;
  if (MakeMediaClip(source, AVClipSpec(seconds, "libx264", "aac", 1280, 720), &error) < 0) {
    fprintf(stderr, "cannot make the source: %s\n", error.c_str());
    return 1;
  }
  auto command = [&](int AIndex) {
    return "-i " + source + " -vf scale=960:540 -c:v libx264 -preset veryfast -c:a aac -y " +
           (dir / ("out" + std::to_string(AIndex) + ".mp4")).string();
  };
  const std::vector<std::vector<std::string>> cases = {{command(0)}, {command(0), command(1), command(2), command(3)}};
  const char *const names[] = {"one transcode", "four at once"};
  printf("%.0f s 720p source -> 540p libx264 + AAC, %d rounds, medians of wall time:\n", seconds, rounds);
  int status = 0;
  for (size_t c = 0; c < cases.size(); c++) {
    std::vector<double> times[2]; // in-process, isolated
    for (int r = 0; r < rounds; r++)
      for (int k = 0; k < 2; k++) {
        const bool isolate = (k + r) % 2 == 1;
        const double took = Job(cases[c], isolate);
        if (took < 0) {
          fprintf(stderr, "%s (%s) failed\n", names[c], isolate ? "isolated" : "in process");
          status = 1;
          break;
        }
        times[isolate].push_back(took);
      }
    if (times[0].empty() || times[1].size() != times[0].size())
      continue;
    const double inProcess = Median(times[0]), isolated = Median(times[1]);
    printf("  %-14s in process %7.3f s  isolated %7.3f s  ratio %.3f\n", names[c], inProcess, isolated,
           isolated / inProcess);
  }
  fs::remove_all(dir);
  return status;
}
