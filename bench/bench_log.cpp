// av_log calls per second from two threads: through the log worker (active, with a cheap
// OnLog run on the log thread) against the libraries' default callback writing to a
// stderr that goes to /dev/null, in the same run.
#include "AVUtilStubs.h"
#include "BenchSupport.h"
#include "FFLoad.h"
#include "FFLog.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int Threads = 2;
constexpr int CallsPerThread = 200000;

// Calls per second of Threads threads each logging CallsPerThread distinct lines.
double Rate() {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; t++)
    threads.emplace_back([&go, t] {
      while (!go)
        std::this_thread::yield();
      for (int i = 0; i < CallsPerThread; i++)
        ff::av_log(nullptr, AV_LOG_INFO, "thread %d frame %d size %d\n", t, i, i * 7);
    });
  auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto &th : threads)
    th.join();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return Threads * double(CallsPerThread) / took.count();
}

} // namespace

int main() {
  if (!LoadBenchLibraries())
    return 1;
  TFFLogWorker &worker = FFLogWorker();
  std::atomic<long> delivered{0}, dropped{0}, notices{0};
  worker.SetTriggerEventInMainThread(false);
  worker.SetOnLog([&](TObject *ASender, uint32_t, int32_t, TLogLevel ALevel, const std::string &AMsg) {
    // The worker's own warnings count the lines its ring dropped.
    size_t at = AMsg.find("[Warning] ");
    long count = 0;
    if (ASender == &worker && ALevel == llWarning && at != std::string::npos &&
        sscanf(AMsg.c_str() + at + 10, "%ld log lines dropped", &count) == 1) {
      dropped += count;
      notices++;
      return;
    }
    delivered++;
  });

  for (int round = 1; round <= 3; round++) {
    delivered = 0;
    dropped = 0;
    notices = 0;
    worker.InstallAVLogCallback();
    auto start = std::chrono::steady_clock::now();
    double workerRate = Rate();
    worker.WaitForDelivery(60000);
    std::chrono::duration<double> drained = std::chrono::steady_clock::now() - start;

    int saved = dup(2), devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    ff::av_log_set_callback(ff::av_log_default_callback);
    double defaultRate = Rate();
    dup2(saved, 2);
    close(saved);
    close(devnull);

    // The ring drops its oldest lines when the producers outrun the log thread and says
    // so in warning lines; the delivered rate counts only the lines that reached OnLog,
    // up to the last one. Delivered and reported dropped lines add up to all lines.
    double deliveredRate = double(delivered) / drained.count();
    printf("round %d: worker %.0f calls/s, %ld of %d lines delivered (%.0f lines/s), %ld reported dropped in %ld "
           "warnings (%s); default callback %.0f calls/s; worker cost / default cost = %.2f per call, %.2f per "
           "delivered line\n",
           round, workerRate, delivered.load(), Threads * CallsPerThread, deliveredRate, dropped.load(), notices.load(),
           delivered + dropped == Threads * CallsPerThread ? "all accounted for" : "LINES MISSING", defaultRate,
           defaultRate / workerRate, defaultRate / deliveredRate);
  }
  worker.SetOnLog(nullptr);
  return 0;
}
