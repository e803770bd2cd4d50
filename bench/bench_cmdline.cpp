// Parsing time of a command line against its length: splits, groups and applies a
// 1,000- and a 10,000-option command line and prints the times and their ratio (about
// 10 when parsing is linear).
#include "BenchSupport.h"
#include "CmdUtils.h"
#include "FFLoad.h"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <ctime>

namespace {

struct TBenchContext {
  TDefaultOptions head;
  TOptString format;
  int64_t start_time = 0;
  TSpecifierOptList codec_names;
};

int32_t GOverwrite = 0;

const TOptionDef BenchOptions[] = {
    {"y", OPT_TYPE_BOOL, 0, {.dst_ptr = &GOverwrite}, "overwrite", nullptr, {}},
    {"f", OPT_TYPE_STRING, OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE | OPT_OUTPUT_FILE,
     {.off = offsetof(TBenchContext, format)}, "format", "fmt", {}},
    {"ss", OPT_TYPE_TIME, OPT_PER_FILE | OPT_IN_CONTEXT | OPT_INPUT_FILE | OPT_OUTPUT_FILE,
     {.off = offsetof(TBenchContext, start_time)}, "start", "time", {}},
    {"c", OPT_TYPE_STRING,
     OPT_PER_FILE | OPT_IN_CONTEXT | OPT_WITH_SPECIFIER | OPT_PER_STREAM | OPT_INPUT_FILE | OPT_OUTPUT_FILE,
     {.off = offsetof(TBenchContext, codec_names)}, "codec", "codec", {}},
    {},
};

// N options in groups of ten: table options, a pass-through codec option, a global one.
std::string MakeCommand(int AOptions) {
  std::string cmd;
  for (int i = 0; i < AOptions; i += 10) {
    std::string n = std::to_string(i / 10);
    cmd += " -ss 1.5 -f mp4 -c:a:1 aac -i \"in " + n + ".mp4\"";
    cmd += " -c:v:0 copy -b:v 1M -y -f matroska -ss 00:00:02 out" + n + ".mkv";
  }
  return cmd;
}

// N codec options with distinct stream specifiers, all in one output group.
std::string MakePassThroughCommand(int AOptions) {
  std::string cmd;
  for (int i = 0; i < AOptions; i++)
    cmd += " -b:v:" + std::to_string(i) + " 1M";
  return cmd + " out.mkv";
}

int ParseOnce(const std::string &ACommand) {
  TCommandArgs args;
  int ret = SplitCommandString(ACommand, args);
  TDefaultOptions splitCtx;
  TParseContext octx;
  if (ret >= 0)
    ret = SplitCommandLine(&splitCtx, octx, args.argc(), args.argv(), BenchOptions, GroupKinds, 3);
  for (int k = 0; ret >= 0 && k < 3; k++)
    for (const TOptionGroup &g : octx.groups[size_t(k)].groups) {
      auto ctx = std::make_unique<TBenchContext>();
      ret = ParseOptionGroup(ctx.get(), g, BenchOptions);
      if (ret < 0)
        break;
    }
  return ret;
}

// CPU time of the calling thread, so that other load on the machine does not count.
double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double BestSeconds(const std::string &ACommand, int ARuns) {
  double best = 1e9;
  for (int r = 0; r < ARuns; r++) {
    double t0 = ThreadSeconds();
    if (ParseOnce(ACommand) < 0) {
      fprintf(stderr, "parse failed\n");
      exit(1);
    }
    best = std::min(best, ThreadSeconds() - t0);
  }
  return best;
}

} // namespace

int main() {
  if (!LoadBenchLibraries())
    return 1;
  std::string small = MakeCommand(1000), large = MakeCommand(10000);
  BestSeconds(small, 3); // warm-up
  double t1 = BestSeconds(small, 30), t10 = BestSeconds(large, 10);
  printf("1000 options: %.3f ms (%zu bytes)\n", t1 * 1e3, small.size());
  printf("10000 options: %.3f ms (%zu bytes)\n", t10 * 1e3, large.size());
  printf("ratio: %.2f (10 = linear)\n", t10 / t1);
  small = MakePassThroughCommand(1000);
  large = MakePassThroughCommand(10000);
  t1 = BestSeconds(small, 15);
  t10 = BestSeconds(large, 5);
  printf("1000 pass-through options in one group: %.3f ms\n", t1 * 1e3);
  printf("10000 pass-through options in one group: %.3f ms\n", t10 * 1e3);
  printf("ratio: %.2f (10 = linear)\n", t10 / t1);
  return 0;
}
