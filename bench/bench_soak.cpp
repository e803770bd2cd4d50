// The control storms of the components' tests, run for a given time: encoder storms and
// decoder storms take turns, each with a new seed, and the figures are printed at the end
// (rounds, tasks, controls issued, answers checked, findings with their seeds). A step
// that does not end within its bound aborts with the seed and the step.
// Usage: bench_soak [minutes] (default 1; fractions allowed). Exits 1 when anything was found.
#include "BenchSupport.h"
#include "Storm.h"

#include <random>

int main(int argc, char **argv) {
  const double minutes = argc > 1 ? atof(argv[1]) : 1.0;
  if (!(minutes > 0)) {
    fprintf(stderr, "usage: bench_soak [minutes]\n");
    return 2;
  }
  if (!LoadBenchLibraries())
    return 1;
  const std::filesystem::path dir = BenchScratchDir("bench_soak");
  const std::string folder = dir.string() + "/";
  TStormCounts encoder, decoder;
  int exitCode = 0;
  try {
    TEncoderStorm encoderStorm(folder);
    TDecoderStorm decoderStorm(folder);
    std::random_device seeds;
    const auto start = std::chrono::steady_clock::now();
    while (Seconds(start) < minutes * 60) {
      const uint64_t seed = seeds() | uint64_t(seeds()) << 32;
      encoderStorm.Run(seed, 1, encoder);
      decoderStorm.Run(seed, 4, decoder);
    }
    printf("soak: %.1f minutes\n", Seconds(start) / 60);
  } catch (const std::exception &e) {
    fprintf(stderr, "bench_soak: %s\n", e.what());
    exitCode = 1;
  }
  printf("encoder storm: %lld rounds, %lld tasks, %lld controls, %zu findings\n", (long long)encoder.Rounds,
         (long long)encoder.Tasks, (long long)encoder.Controls, encoder.Findings.size());
  printf("decoder storm: %lld files loaded, %lld answers checked, %lld requests, %zu findings\n",
         (long long)decoder.Rounds, (long long)decoder.Tasks, (long long)decoder.Controls, decoder.Findings.size());
  for (const auto *counts : {&encoder, &decoder})
    for (const std::string &finding : counts->Findings)
      printf("  %s\n", finding.c_str());
  std::filesystem::remove_all(dir);
  return exitCode || !encoder.Findings.empty() || !decoder.Findings.empty() ? 1 : exitCode;
}
