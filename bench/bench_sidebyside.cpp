// roderuz side by side with FFmpeg's own command-line program (built by the set-up from the
// same source as the libraries: --tool PATH, else in the folder FFMPEG_BINDIR of the
// environment, else in the build's FFMPEG_BINDIR). Each case runs the same command line
// through both programs, interleaved (the order alternates every round), and prints the
// medians of wall time, CPU time (user + system of the processes and all their threads)
// and peak resident size, with the ratios roderuz / program:
//   start-up   one frame of a test source to -f null;
//   remux      a large MP4 (H.264 + AAC) to MKV by stream copy;
//   decode     the 1080p H.264 + AAC source (250-frame GOPs) to -f null;
//   transcode  the source to 540p libx264 + AAC in MP4;
//   thumbnail  the exact picture at two thirds of the source to PNG (roderuz --thumbnail T
//              against -ss T -i F -frames:v 1);
//   4 at once  four 3 s transcodes as one roderuz run of four tasks (--tasks 4) against
//              four processes of the program started together (wall time until the last
//              ends, CPU time and peaks summed).
// The inputs are made in the run (in /dev/shm when it has room). Usage:
//   bench_sidebyside [--full] [--tool PATH]
// The default run (a 10 s source, a 60 MB remux input, 3 to 10 rounds a case) takes a few
// minutes on two cores; --full uses a 20 s source, a 170 MB remux input and more rounds.
#include "BenchSupport.h"
#include "MediaFixtures.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;

struct TFigures {
  double Wall = 0, Cpu = 0, PeakMiB = 0;
};

// --measure ARGS...: runs ARGS with its output to /dev/null and prints its CPU seconds and
// peak resident kB. A process's peak counts the memory of the process it was started
// from, so the figures come from this small process rather than from the benchmark
// itself. Exit status 0 when ARGS succeeded.
int MeasureMain(char **AArgv) {
  std::vector<std::string> args;
  for (; *AArgv; AArgv++)
    args.push_back(*AArgv);
  const pid_t pid = SpawnProcess(args, true);
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) < 0)
    return 1;
  printf("%f %ld\n",
         double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
         usage.ru_maxrss);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// Runs the command lines at once, each as a process with its output to /dev/null: the wall
// time until the last ended, CPU times and peaks summed. False when one could not start or
// failed.
bool RunTogether(const std::vector<std::vector<std::string>> &ACommands, const fs::path &ADir, TFigures &AFigures) {
  AFigures = TFigures();
  std::vector<pid_t> pids;
  std::vector<std::string> reports;
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (const auto &args : ACommands) {
    std::vector<std::string> measured = {SelfPath(), "--measure"};
    measured.insert(measured.end(), args.begin(), args.end());
    reports.push_back((ADir / ("figures" + std::to_string(reports.size()))).string());
    const pid_t pid = SpawnProcess(measured, true, reports.back());
    if (pid < 0) {
      fprintf(stderr, "cannot start %s\n", args[0].c_str());
      ok = false;
      break;
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ok = false;
  }
  AFigures.Wall = Seconds(start);
  for (const std::string &report : reports) {
    std::ifstream f(report);
    double cpu = 0;
    long peakKB = 0;
    if (!(f >> cpu >> peakKB))
      ok = false;
    AFigures.Cpu += cpu;
    AFigures.PeakMiB += double(peakKB) / 1024;
  }
  return ok;
}

// Medians of each figure over the rounds.
TFigures MedianOf(const std::vector<TFigures> &ARounds) {
  std::vector<double> wall, cpu, peak;
  for (const TFigures &f : ARounds) {
    wall.push_back(f.Wall);
    cpu.push_back(f.Cpu);
    peak.push_back(f.PeakMiB);
  }
  return {Median(wall), Median(cpu), Median(peak)};
}

struct TCase {
  std::string Name;
  std::string Aim; // shown after the ratios
  std::vector<std::vector<std::string>> Pack, Tool;
  int Rounds;
};

// Runs a case interleaved (one round unmeasured first, to fill the file cache) and
// prints its line. False when a run failed.
bool RunCase(const TCase &ACase, const fs::path &ADir) {
  std::vector<TFigures> pack, tool;
  for (int round = -1; round < ACase.Rounds; round++) {
    TFigures p, t;
    const bool packFirst = round % 2 != 0;
    bool ok = true;
    if (packFirst)
      ok = RunTogether(ACase.Pack, ADir, p);
    ok = ok && RunTogether(ACase.Tool, ADir, t);
    if (!packFirst)
      ok = ok && RunTogether(ACase.Pack, ADir, p);
    if (!ok) {
      std::string command;
      for (const std::string &a : ACase.Pack[0])
        command += " " + a;
      fprintf(stderr, "%s: a run failed (roderuz:%s)\n", ACase.Name.c_str(), command.c_str());
      return false;
    }
    if (round >= 0) {
      pack.push_back(p);
      tool.push_back(t);
    }
  }
  const TFigures p = MedianOf(pack), t = MedianOf(tool);
  printf("%-10s roderuz %7.3f s wall %7.3f s CPU %6.1f MiB | program %7.3f s wall %7.3f s CPU %6.1f MiB | "
         "ratio wall %.3f CPU %.3f, peak %+.1f MiB (median of %d)%s%s\n",
         ACase.Name.c_str(), p.Wall, p.Cpu, p.PeakMiB, t.Wall, t.Cpu, t.PeakMiB, p.Wall / t.Wall, p.Cpu / t.Cpu,
         p.PeakMiB - t.PeakMiB, ACase.Rounds, ACase.Aim.empty() ? "" : "; aim ", ACase.Aim.c_str());
  return true;
}

// The program: --tool, else ffmpeg in FFMPEG_BINDIR of the environment, else in the
// build's. Empty when none is there.
std::string FindTool(const std::string &AGiven) {
  std::vector<std::string> candidates;
  if (!AGiven.empty())
    candidates.push_back(AGiven);
  if (const char *dir = getenv("FFMPEG_BINDIR"); dir && *dir)
    candidates.push_back(std::string(dir) + "/ffmpeg");
  candidates.push_back(TELVANE_FFMPEG_BINDIR "/ffmpeg");
  for (const std::string &c : candidates)
    if (access(c.c_str(), X_OK) == 0)
      return c;
  return "";
}

int RunBenchmark(const fs::path &ADir, const std::string &ATool, bool AFull) {
  const std::string roderuz = (fs::path(SelfPath()).parent_path() / "roderuz").string();
  if (access(roderuz.c_str(), X_OK) != 0) {
    fprintf(stderr, "%s is not there: build the roderuz target\n", roderuz.c_str());
    return 1;
  }
  const double seconds = AFull ? 20 : 10;
  const double remuxMB = AFull ? 170 : 60;
  const int rounds = AFull ? 7 : 3;

  // The source: 1080p H.264 (libx264 ultrafast, 250-frame GOPs) with AAC sound in MP4.
  const std::string src = (ADir / "src1080.mp4").string(), big = (ADir / "big.mp4").string(),
                    piece = (ADir / "piece.mp4").string();
  TClipSpec spec = AVClipSpec(seconds, "libx264", "aac", 1920, 1080);
  spec.video[0].gop = 250;
  std::string err;
  auto made = std::chrono::steady_clock::now();
  if (MakeMediaClip(src, spec, &err) < 0) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  // The remux input: 4 s of the same kind written back to back up to the size.
  spec.duration = 4;
  spec.video[0].gop = 100;
  if (MakeMediaClip(piece, spec, &err) < 0) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  spec.repeat = std::max(1, int(std::lround(remuxMB * 1e6 / double(fs::file_size(piece)))));
  if (MakeMediaClip(big, spec, &err) < 0) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  fs::remove(piece);
  printf("program: %s\nfiles in %s: %.0f s 1080p H.264 + AAC source (%.1f MB), remux input %.1f MB; made in %.1f s\n",
         ATool.c_str(), ADir.c_str(), seconds, double(fs::file_size(src)) / 1e6, double(fs::file_size(big)) / 1e6,
         Seconds(made));
  fflush(stdout);

  const std::vector<std::string> common = {"-hide_banner", "-nostdin", "-y"};
  auto both = [&](const std::vector<std::string> &AArgs, const std::string &AOut) {
    std::vector<std::string> p = {roderuz}, t = {ATool};
    p.insert(p.end(), common.begin(), common.end());
    t.insert(t.end(), common.begin(), common.end());
    for (const std::string &a : AArgs) {
      p.push_back(a == "OUT" ? AOut + ".pack" + fs::path(AOut).extension().string() : a);
      t.push_back(a == "OUT" ? AOut + ".tool" + fs::path(AOut).extension().string() : a);
    }
    return std::make_pair(p, t);
  };
  auto single = [&](const std::string &AName, const std::vector<std::string> &AArgs, const std::string &AOut,
                    int ARounds, const std::string &AAim) {
    auto [p, t] = both(AArgs, AOut);
    return TCase{AName, AAim, {p}, {t}, ARounds};
  };
  const std::string out = (ADir / "out").string();
  std::vector<TCase> cases;
  cases.push_back(single("start-up", {"-f", "lavfi", "-i", "nullsrc=d=0.04", "-f", "null", "-"}, out, rounds * 3,
                         "wall <= 1.2, peak <= +4 MiB"));
  cases.push_back(single("remux", {"-i", big, "-map", "0", "-c", "copy", "OUT"}, out + ".mkv", rounds + 2,
                         "wall <= 1.05"));
  cases.push_back(single("decode", {"-i", src, "-f", "null", "-"}, out, rounds, "wall <= 1.0"));
  cases.push_back(single("transcode",
                         {"-i", src, "-vf", "scale=960:540", "-c:v", "libx264", "-c:a", "aac", "OUT"},
                         out + ".mp4", rounds, "wall and CPU <= 1.02"));
  // The thumbnail: roderuz's decoder component against the program's exact seek.
  const std::string at = FormatText("%.2f", seconds * 2 / 3);
  {
    const std::string png = out + ".png";
    TCase thumb{"thumbnail", "wall <= 1.0",
                {{roderuz, "-y", "--thumbnail", at, src, png + ".pack.png"}},
                {{ATool, "-hide_banner", "-nostdin", "-y", "-ss", at, "-i", src, "-frames:v", "1", png + ".tool.png"}},
                rounds + 2};
    cases.push_back(thumb);
  }
  {
    TCase four{"4 at once", "wall and CPU <= 1.02", {{roderuz, "--tasks", "4"}}, {}, rounds};
    for (int i = 0; i < 4; i++) {
      auto [p, t] = both({"-t", "3", "-i", src, "-vf", "scale=960:540", "-c:v", "libx264", "-c:a", "aac", "OUT"},
                         out + std::to_string(i) + ".mp4");
      four.Pack[0].push_back("--");
      four.Pack[0].insert(four.Pack[0].end(), p.begin() + 1, p.end());
      four.Tool.push_back(t);
    }
    cases.push_back(four);
  }
  int status = 0;
  for (const TCase &c : cases) {
    if (!RunCase(c, ADir))
      status = 1;
    fflush(stdout);
  }
  return status;
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 2 && strcmp(argv[1], "--measure") == 0)
    return MeasureMain(argv + 2);
  bool full = false;
  std::string tool;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--full") == 0)
      full = true;
    else if (strcmp(argv[i], "--tool") == 0 && i + 1 < argc)
      tool = argv[++i];
    else {
      fprintf(stderr, "usage: %s [--full] [--tool PATH]\n", argv[0]);
      return 2;
    }
  }
  tool = FindTool(tool);
  if (tool.empty()) {
    fprintf(stderr, "FFmpeg's own ffmpeg program was not found: run scripts/setup, set FFMPEG_BINDIR or give --tool\n");
    return 1;
  }
  if (!LoadBenchLibraries())
    return 1;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = BenchScratchDir("bench_sidebyside");
  const int ret = RunBenchmark(dir, tool, full);
  fs::remove_all(dir);
  return ret;
}
