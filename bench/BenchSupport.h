// Helpers shared by the benchmarks: loading the libraries, wall-clock and resident-size
// figures, starting a program (or this benchmark again) as a child process, and running
// task command lines through the encoder component. Called from a benchmark's main
// thread.
#pragma once

#include "FFEncode.h"
#include "FFLoad.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

// Loads EngineLibraries from the build's LibAV folder; prints the loader's message and
// returns false when that fails.
inline bool LoadBenchLibraries() {
  TFFLoader &loader = FFLoader();
  loader.SetLibraryPath(TELVANE_LIBAV_DIR);
  if (loader.Load(EngineLibraries))
    return true;
  fprintf(stderr, "%s\n", loader.LastErrMsg().c_str());
  return false;
}

inline double Seconds(std::chrono::steady_clock::time_point AStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - AStart).count();
}

inline double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  return AValues[AValues.size() / 2];
}

// The kB figure of a "Vm..." line of /proc/self/status, -1 when absent.
inline int64_t StatusKB(const char *AField) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = strlen(AField);
  while (std::getline(f, line))
    if (line.compare(0, n, AField) == 0 && line.size() > n && line[n] == ':')
      return strtoll(line.c_str() + n + 1, nullptr, 10);
  return -1;
}

// Resets the kernel's peak resident size of this process (VmHWM) to the current size.
inline void ResetPeakResidentSize() {
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5";
}

// A new scratch folder for a benchmark's files: in /dev/shm when it has 1 GiB free (so
// that the disk does not time the run), else in the temporary folder.
inline std::filesystem::path BenchScratchDir(const char *AName) {
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::space("/dev/shm", ec).available > (uint64_t(1) << 30)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  const std::filesystem::path dir = root / (std::string(AName) + "." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Starts AArgs as a process: its id, or -1 when it could not start. AQuiet sends its
// output to /dev/null; with AOutFile its standard output goes to that file.
inline pid_t SpawnProcess(const std::vector<std::string> &AArgs, bool AQuiet, const std::string &AOutFile = "") {
  std::vector<char *> argv;
  for (const std::string &a : AArgs)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!AOutFile.empty())
    posix_spawn_file_actions_addopen(&actions, 1, AOutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (AQuiet) {
    if (AOutFile.empty())
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

// Runs AArgs as a process and waits for it; its wall time in seconds, or -1 when it
// could not run or failed. AQuiet sends its output to /dev/null; AOutput receives its
// standard output.
inline double RunProcess(const std::vector<std::string> &AArgs, bool AQuiet, std::string *AOutput = nullptr) {
  const std::string outFile = std::filesystem::temp_directory_path() / ("bench_out." + std::to_string(getpid()));
  auto start = std::chrono::steady_clock::now();
  const pid_t pid = SpawnProcess(AArgs, AQuiet, AOutput ? outFile : "");
  if (pid < 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double took = Seconds(start);
  if (AOutput) {
    std::ifstream f(outFile);
    AOutput->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    std::filesystem::remove(outFile);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

// Runs ACommands through one encoder component with Start(ATaskCount) and the CPU budget
// ACpuBudget. AConfigure (when given) sets the component's events and previews and
// returns the hooks each task asks for. Seconds from Start to the final termination
// notice, or -1 when a task could not be added or failed.
inline double EngineRun(const std::vector<std::string> &ACommands, int ATaskCount, int ACpuBudget = 0,
                        const std::function<const TEventOptions *(TCustomEncoder &)> &AConfigure = nullptr) {
  TRORoderuz encoder;
  const TEventOptions *hooks = AConfigure ? AConfigure(encoder) : nullptr;
  encoder.SetTriggerEventInMainThread(false);
  encoder.SetCpuBudget(ACpuBudget);
  std::mutex lock;
  std::condition_variable cond;
  bool done = false, failed = false;
  encoder.SetOnTerminate([&](TCustomEncoder *, const TTerminateInfo &AInfo) {
    std::lock_guard<std::mutex> g(lock);
    if (AInfo.TaskIndex < 0)
      done = true;
    else if (!AInfo.Finished || AInfo.Exception) {
      failed = true;
      fprintf(stderr, "task %d: %s\n", AInfo.TaskIndex, AInfo.ExceptionMsg.c_str());
    }
    cond.notify_all();
  });
  for (const std::string &cmd : ACommands)
    if (encoder.AddTask(cmd, hooks) < 0) {
      fprintf(stderr, "AddTask(%s): %s\n", cmd.c_str(), encoder.LastErrMsg().c_str());
      return -1;
    }
  auto start = std::chrono::steady_clock::now();
  encoder.Start(ATaskCount);
  std::unique_lock<std::mutex> g(lock);
  cond.wait(g, [&] { return done; });
  double took = Seconds(start);
  return failed ? -1 : took;
}
