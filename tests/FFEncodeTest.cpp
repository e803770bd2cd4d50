// Encoder component: guards, the run's bookkeeping and event order in both modes, pause
// and stop, freeing tasks (after their notice, on destruction while running), the
// engine's messages for command lines that cannot be added, and seeded control storms.
#include "FFEncode.h"
#include "FFEncodeTasks.h"
#include "FFLoad.h"
#include "FFUtils.h"
#include "LogCollector.h"
#include "MediaFixtures.h"
#include "Previewer.h"
#include "SDL2Stubs.h"
#include "Storm.h"
#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Events as "start 0", "end 0 finished", "end -1 finished", with the thread they came on.
class TEventLog {
public:
  void Attach(TCustomEncoder &AEncoder) {
    AEncoder.SetOnStart([this](TCustomEncoder *, int32_t AIndex) { Add("start " + std::to_string(AIndex)); });
    AEncoder.SetOnTerminate([this](TCustomEncoder *, const TTerminateInfo &AInfo) {
      Add("end " + std::to_string(AInfo.TaskIndex) + (AInfo.Finished ? " finished" : " stopped") +
          (AInfo.Exception ? " failed (" + std::to_string(AInfo.ErrorCode) + "): " + AInfo.ExceptionMsg : ""));
    });
  }
  void Add(const std::string &AText) {
    std::lock_guard lock(FLock);
    FEvents.push_back(AText);
    FThreads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(FLock);
    return FEvents;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(FLock);
    return FThreads;
  }
  bool Has(const std::string &AText) {
    std::lock_guard lock(FLock);
    return std::find(FEvents.begin(), FEvents.end(), AText) != FEvents.end();
  }
  // Serves main-thread calls until AText was logged.
  bool WaitFor(const std::string &AText) {
    return ServeMainThreadUntil([&] { return Has(AText); });
  }

private:
  std::mutex FLock;
  std::vector<std::string> FEvents;
  std::vector<std::thread::id> FThreads;
};

class FFEncodeTest : public ::testing::Test {
protected:
  void SetUp() override {
    EnsureLibAV();
    Dir = TestTempDir();
  }
  // A 1-second clip with video and audio, made once per test.
  std::string Clip() {
    if (FClip.empty()) {
      FClip = Dir + "in.mkv";
      std::string error;
      EXPECT_EQ(MakeMediaClip(FClip, AVClipSpec(1.0), &error), 0) << error;
    }
    return FClip;
  }
  std::string Remux(const std::string &AOutput) { return "-i " + Clip() + " -c copy -y " + Dir + AOutput; }
  // Copies the clip over and over, in real time: runs until stopped.
  std::string EndlessRemux(const std::string &AOutput) {
    return "-re -stream_loop -1 -i " + Clip() + " -c copy -y " + Dir + AOutput;
  }
  std::string Dir;

private:
  std::string FClip;
};

// Reads AFile to its end; the number of packets, -1 when it cannot be read.
int64_t PacketsReadBack(const std::string &AFile) {
  TMediaSummary summary;
  std::string error;
  if (ReadMediaSummary(AFile, summary, &error) < 0) {
    ADD_FAILURE() << AFile << ": " << error;
    return -1;
  }
  int64_t packets = 0;
  for (const TStreamSummary &st : summary.streams)
    packets += int64_t(st.packets.size());
  return packets;
}

std::string ExceptionText(const std::function<void()> &AProc) {
  try {
    AProc();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "";
}

TEST_F(FFEncodeTest, StartOnAnEmptyListEndsTheRunWithItsFinalNotice) {
  for (int count : {0, 2}) {
    SCOPED_TRACE(count);
    TRORoderuz encoder;
    TEventLog log;
    log.Attach(encoder);
    encoder.Start(count);
    // One after another the notice comes before Start returns; in thread mode through
    // the main thread.
    if (count == 0) {
      EXPECT_EQ(log.Events(), std::vector<std::string>{"end -1 finished"});
    }
    ASSERT_TRUE(log.WaitFor("end -1 finished"));
    EXPECT_TRUE(encoder.Working());
    EXPECT_TRUE(encoder.Terminated());

    // A finished run refuses everything but ClearTasks, which returns to idle.
    EXPECT_EQ(ExceptionText([&] { encoder.AddTask("-i x -f null -"); }), "Cannot AddTask while working.");
    EXPECT_EQ(ExceptionText([&] { encoder.Start(0); }), "Cannot StartTask while working.");
    EXPECT_EQ(ExceptionText([&] { encoder.RemoveTask(0); }), "Cannot RemoveTask while working.");
    EXPECT_EQ(ExceptionText([&] { encoder.Exchange(0, 1); }), "Cannot Exchange while working.");
    encoder.ClearTasks();
    EXPECT_FALSE(encoder.Working());
    EXPECT_FALSE(encoder.Terminated());
    EXPECT_EQ(log.Events().size(), 1u);
  }
}

TEST_F(FFEncodeTest, AddTaskNeedsTheLibraries) {
  TRORoderuz encoder;
  FFLoader().Unload(EngineLibraries);
  EXPECT_FALSE(encoder.AVLibLoaded());
  EXPECT_EQ(ExceptionText([&] { encoder.AddTask("-i x -f null -"); }), "FFmpeg libraries not loaded.");
  EXPECT_TRUE(encoder.LoadAVLib(TELVANE_LIBAV_DIR)) << encoder.LastErrMsg();
  EXPECT_TRUE(encoder.AVLibLoaded());
}

TEST_F(FFEncodeTest, BadIndicesGiveTheMissingValue) {
  TRORoderuz encoder;
  for (int index : {-1, 0, 3}) {
    EXPECT_EQ(encoder.FFmpegs(index), nullptr);
    EXPECT_EQ(encoder.InputCount(index), -1);
    EXPECT_EQ(encoder.OutputCount(index), -1);
    EXPECT_EQ(encoder.InputFiles(index, 0), nullptr);
    EXPECT_EQ(encoder.OutputFiles(index, 0), nullptr);
    EXPECT_EQ(encoder.InputFilenames(index, 0), "");
    EXPECT_EQ(encoder.OutputFilenames(index, 0), "");
    EXPECT_FALSE(encoder.SendFilterCommand(index, "t", "c", "a", 0));
    EXPECT_EQ(encoder.LastErrMsg(), "Invalid task index " + std::to_string(index) + ".");
    EXPECT_FALSE(encoder.QueueFilterCommand(index, "t", "c", "a", 0, 1.0));
  }
  EXPECT_EQ(encoder.GetTaskIndex(nullptr), -1);
  // Stop, Pause and friends outside a run do nothing.
  encoder.Pause();
  EXPECT_FALSE(encoder.Paused());
  encoder.Stop(true);
  EXPECT_FALSE(encoder.Working());
}

TEST_F(FFEncodeTest, OneAfterAnotherRaisesEveryEventInOrderOnTheCallingThread) {
  TRORoderuz encoder;
  TEventLog log;
  log.Attach(encoder);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(encoder.AddTask(Remux("out" + std::to_string(i) + ".mkv")), i) << encoder.LastErrMsg();
  encoder.Start(0);
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"start 0", "end 0 finished", "start 1", "end 1 finished",
                                                    "start 2", "end 2 finished", "end -1 finished"}));
  for (std::thread::id id : log.Threads())
    EXPECT_EQ(id, std::this_thread::get_id());
  const int64_t packets = PacketsReadBack(Clip());
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(encoder.FFmpegs(i)->Finished());
    EXPECT_EQ(PacketsReadBack(Dir + "out" + std::to_string(i) + ".mkv"), packets);
  }
}

TEST_F(FFEncodeTest, SeveralAtOnceNeverRunMoreThanAskedAndEndWithOneFinalNotice) {
  TRORoderuz encoder;
  TEventLog log;
  log.Attach(encoder);
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(encoder.AddTask(Remux("out" + std::to_string(i) + ".mkv")), i) << encoder.LastErrMsg();
  // OnStart comes before the task starts: at most one other task may be running then.
  std::atomic<int> mostRunning{0};
  encoder.SetOnStart([&](TCustomEncoder *, int32_t AIndex) {
    int running = 0;
    for (int i = 0; i < encoder.TasksCount(); i++)
      running += encoder.FFmpegs(i)->Converting();
    mostRunning = std::max(mostRunning.load(), running);
    log.Add("start " + std::to_string(AIndex));
  });
  encoder.Start(2);
  ASSERT_TRUE(log.WaitFor("end -1 finished"));
  ServeMainThread(200ms); // nothing may follow the final notice
  const std::vector<std::string> events = log.Events();
  EXPECT_LE(mostRunning, 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "end -1 finished"), 1);
  EXPECT_EQ(events.back(), "end -1 finished");
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(log.Has("start " + std::to_string(i)));
    EXPECT_TRUE(log.Has("end " + std::to_string(i) + " finished"));
  }
  EXPECT_EQ(events.size(), 11u);
}

TEST_F(FFEncodeTest, PauseHoldsProgressAndOutputUntilResumeAndAStoppedFileReadsToItsEnd) {
  TRORoderuz encoder;
  TEventLog log;
  log.Attach(encoder);
  encoder.SetProgressInterval(50);
  int reports = 0; // progress comes on the main thread
  int64_t written = 0, duration = 0;
  encoder.SetOnProgress([&](TCustomEncoder *, TProgressInfo *AInfo) {
    EXPECT_EQ(AInfo->TaskIndex, 0);
    EXPECT_TRUE(IsMainThread());
    reports++;
    written = AInfo->CurrentSize;
    duration = AInfo->CurrentDuration;
  });
  const std::string output = Dir + "out.mkv";
  ASSERT_EQ(encoder.AddTask(EndlessRemux("out.mkv")), 0) << encoder.LastErrMsg();
  encoder.Start(1);
  ASSERT_TRUE(ServeMainThreadUntil([&] { return reports > 0; }));

  encoder.Pause();
  EXPECT_TRUE(encoder.Paused());
  // The task waits for each report to be handled here, so at most the one it was giving
  // when paused comes after the pause; without the pause twenty would in this second.
  const int reportsAtPause = reports;
  ServeMainThread(1s);
  EXPECT_LE(reports, reportsAtPause + 1);
  const int reportsPaused = reports;
  const int64_t writtenPaused = written, durationPaused = duration;

  encoder.Resume();
  EXPECT_TRUE(ServeMainThreadUntil(
      [&] { return reports > reportsPaused && written > writtenPaused && duration > durationPaused; }));

  // Stop(true) on the main thread keeps serving the progress events that wait for it.
  encoder.Stop(true);
  ASSERT_TRUE(log.WaitFor("end -1 finished"));
  EXPECT_TRUE(log.Has("end 0 stopped"));
  EXPECT_FALSE(encoder.FFmpegs(0)->Finished());
  EXPECT_GT(PacketsReadBack(output), 0);
}

TEST_F(FFEncodeTest, StopEndsRunningTasksAndGivesPendingOnesTheirNoticeWithoutRunning) {
  TRORoderuz encoder;
  TEventLog log;
  log.Attach(encoder);
  std::atomic<int> reports{0};
  encoder.SetProgressInterval(50);
  encoder.SetOnProgress([&](TCustomEncoder *, TProgressInfo *) { reports++; });
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(encoder.AddTask(EndlessRemux("out" + std::to_string(i) + ".mkv")), i) << encoder.LastErrMsg();
  encoder.Start(1);
  ASSERT_TRUE(ServeMainThreadUntil([&] { return reports > 0; }));
  encoder.Stop(true);
  ASSERT_TRUE(log.WaitFor("end -1 finished"));
  const std::vector<std::string> events = log.Events();
  EXPECT_EQ(events.front(), "start 0");
  EXPECT_EQ(events.back(), "end -1 finished");
  for (int i = 0; i < 3; i++)
    EXPECT_TRUE(log.Has("end " + std::to_string(i) + " stopped"));
  EXPECT_FALSE(log.Has("start 1"));
  EXPECT_FALSE(log.Has("start 2"));
  EXPECT_EQ(events.size(), 5u);
  EXPECT_GT(PacketsReadBack(Dir + "out0.mkv"), 0);
}

// A one-after-another run stopped by a handler of its running task still ends inside
// Start: the tasks that never started get their notices, then the run its final one.
TEST_F(FFEncodeTest, AOneAfterAnotherRunStoppedByAHandlerEndsBeforeStartReturns) {
  for (bool mainThread : {false, true}) {
    SCOPED_TRACE(mainThread);
    TRORoderuz encoder;
    encoder.SetTriggerEventInMainThread(mainThread);
    TEventLog log;
    log.Attach(encoder);
    encoder.SetProgressInterval(50);
    encoder.SetOnProgress([&](TCustomEncoder *ASender, TProgressInfo *) { ASender->Stop(false); });
    for (int i = 0; i < 3; i++)
      ASSERT_EQ(encoder.AddTask(EndlessRemux("out" + std::to_string(i) + ".mkv")), i) << encoder.LastErrMsg();
    encoder.Start(0);
    // The per-task notices in any order.
    std::vector<std::string> events = log.Events();
    if (events.size() > 2)
      std::sort(events.begin() + 1, events.end() - 1);
    EXPECT_EQ(events, (std::vector<std::string>{"start 0", "end 0 stopped", "end 1 stopped", "end 2 stopped",
                                                "end -1 finished"}))
        << ::testing::PrintToString(log.Events());
    encoder.ClearTasks();
  }
}

TEST_F(FFEncodeTest, AutoReleaseFreesEachTaskAfterItsNotice) {
  for (int count : {0, 1}) {
    SCOPED_TRACE(count);
    TRORoderuz encoder;
    TEventLog log;
    encoder.SetAutoReleaseTask(true);
    encoder.SetOnTerminate([&](TCustomEncoder *, const TTerminateInfo &AInfo) {
      // The task is still there while its own notice runs.
      if (AInfo.TaskIndex >= 0) {
        EXPECT_NE(encoder.FFmpegs(AInfo.TaskIndex), nullptr);
      }
      log.Add("end " + std::to_string(AInfo.TaskIndex));
    });
    for (int i = 0; i < 2; i++)
      ASSERT_EQ(encoder.AddTask(Remux("out" + std::to_string(i) + ".mkv")), i) << encoder.LastErrMsg();
    encoder.Start(count);
    ASSERT_TRUE(log.WaitFor("end -1"));
    EXPECT_EQ(encoder.TasksCount(), 2);
    EXPECT_EQ(encoder.FFmpegs(0), nullptr);
    EXPECT_EQ(encoder.FFmpegs(1), nullptr);
    encoder.ClearTasks();
  }
}

TEST_F(FFEncodeTest, DestroyingTheComponentStopsRunningTasksAndWaitsForThem) {
  auto encoder = std::make_unique<TRORoderuz>();
  std::atomic<int> reported[2] = {0, 0}; // by the two tasks that run
  encoder->SetProgressInterval(50);
  encoder->SetOnProgress([&](TCustomEncoder *, TProgressInfo *AInfo) {
    if (AInfo->TaskIndex >= 0 && AInfo->TaskIndex < 2)
      reported[AInfo->TaskIndex]++;
  });
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(encoder->AddTask(EndlessRemux("out" + std::to_string(i) + ".mkv")), i) << encoder->LastErrMsg();
  encoder->Start(2);
  ASSERT_TRUE(ServeMainThreadUntil([&] { return reported[0] > 0 && reported[1] > 0; }));
  encoder.reset();
  // Both running outputs were finished by their tasks before the component went away.
  const int64_t size0 = FileSize(Dir + "out0.mkv"), size1 = FileSize(Dir + "out1.mkv");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(FileSize(Dir + "out0.mkv"), size0);
  EXPECT_EQ(FileSize(Dir + "out1.mkv"), size1);
  EXPECT_GT(PacketsReadBack(Dir + "out0.mkv"), 0);
  EXPECT_GT(PacketsReadBack(Dir + "out1.mkv"), 0);
}

// A handler of the final notice may destroy the component or clear its tasks, in either
// kind of run and with or without main-thread delivery: the run and the notice thread
// touch neither afterwards (the address sanitizer build checks), and nothing waits for
// itself.
TEST_F(FFEncodeTest, TheFinalNoticeMayDestroyTheComponentOrClearItsTasks) {
  const struct {
    int Count;
    bool MainThread, Destroy;
  } cases[] = {{0, true, true}, {0, false, true}, {1, true, true},
               {1, false, true}, {0, true, false}, {1, false, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(FormatText("Start(%d), main thread %d, destroy %d", c.Count, c.MainThread, c.Destroy));
    auto encoder = std::make_unique<TRORoderuz>();
    TRORoderuz *component = encoder.get();
    encoder->SetTriggerEventInMainThread(c.MainThread);
    ASSERT_EQ(encoder->AddTask(Remux("out.mkv")), 0) << encoder->LastErrMsg();
    std::atomic<bool> done{false};
    encoder->SetOnTerminate([&](TCustomEncoder *, const TTerminateInfo &AInfo) {
      if (AInfo.TaskIndex >= 0)
        return;
      if (c.Destroy)
        encoder.reset();
      else
        component->ClearTasks();
      done = true;
    });
    encoder->Start(c.Count);
    EXPECT_TRUE(ServeMainThreadUntil([&] { return done.load(); }));
  }
}

// A run one after another on the main thread delivers main-thread events while it runs
// (here preview bitmaps from the encoder thread) instead of waiting for itself.
TEST_F(FFEncodeTest, AOneAfterAnotherRunOnTheMainThreadServesItsEvents) {
  TRORoderuz encoder;
  encoder.SetPreviewBitmap(true);
  encoder.SetPreviewInterval(10);
  int previews = 0;
  encoder.SetOnPreviewBitmap([&](TCustomEncoder *, const TPreviewInfo &) {
    EXPECT_TRUE(IsMainThread());
    previews++;
  });
  ASSERT_EQ(encoder.AddTask("-i " + Clip() + " -an -c:v mpeg4 -y " + Dir + "p.mkv"), 0) << encoder.LastErrMsg();
  TEventLog log;
  log.Attach(encoder);
  encoder.Start(0);
  EXPECT_TRUE(log.Has("end -1 finished"));
  EXPECT_GT(previews, 0);
}

// In a process that gives up root and may start no more threads: runs ACmd in thread
// mode and exits 0 when the task ends at once with the reason and the run still gives
// every notice (on the starting thread, as notice threads cannot be had either).
[[noreturn]] void RunWithoutThreads(const std::string &ACmd) {
  TRORoderuz encoder;
  encoder.SetTriggerEventInMainThread(false);
  TEventLog log;
  log.Attach(encoder);
  if (encoder.AddTask(ACmd) != 0)
    _exit(2);
  if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
    _exit(3);
  const rlimit none{1, 1};
  if (setrlimit(RLIMIT_NPROC, &none) != 0)
    _exit(4);
  encoder.Start(1);
  if (!log.WaitFor("end -1 finished"))
    _exit(5);
  const std::vector<std::string> events = log.Events();
  if (events.size() != 3 ||
      events[1].rfind("end 0 stopped failed (" + std::to_string(AVERROR(EAGAIN)) + "): Cannot create the task's thread",
                      0) != 0)
    _exit(6);
  _exit(0);
}

// No thread can be had: nothing waits for ever.
TEST_F(FFEncodeTest, ARunWithoutThreadsEndsWithTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunWithoutThreads("-i " + Clip() + " -c copy -f null -"), ::testing::ExitedWithCode(0), "");
}

// A task that failed is not finished: its notice says failed, never both, and carries
// the error code the run failed with.
TEST_F(FFEncodeTest, AFailedTaskIsNotReportedFinished) {
  TRORoderuz encoder;
  TEventLog log;
  log.Attach(encoder);
  // the encoder refuses the rate only when it opens, during the run
  ASSERT_EQ(encoder.AddTask("-i " + Clip() + " -vn -c:a aac -ar 1000 -y " + Dir + "a.mkv"), 0)
      << encoder.LastErrMsg();
  encoder.Start(0);
  const std::vector<std::string> events = log.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].rfind("end 0 stopped failed (" + std::to_string(AVERROR(EINVAL)) + "): ", 0), 0u) << events[1];
  EXPECT_FALSE(encoder.FFmpegs(0)->Finished());
}

TEST_F(FFEncodeTest, CommandLinesThatCannotBeAddedGiveTheEnginesMessages) {
  TRORoderuz encoder;
  const std::string clip = Clip();
  struct {
    std::string Command;
    std::string Message;
  } cases[] = {
      {"-i " + Dir + "missing.mkv -c copy " + Dir + "a.mkv", "No such file or directory"},
      {"-f nosuchformat -i " + clip + " -c copy " + Dir + "b.mkv", "Invalid argument"},
      {"-i " + clip + " -c copy " + Dir + "c.nosuchextension", "Invalid argument"},
      {"-i " + clip, "At least one output file must be specified"},
      {"-i " + clip + " -c copy -y " + clip, "Invalid argument"},
  };
  std::ifstream in(clip, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), {});
  for (const auto &c : cases) {
    EXPECT_LT(encoder.AddTask(c.Command), 0) << c.Command;
    EXPECT_NE(encoder.LastErrMsg().find(c.Message), std::string::npos) << c.Command << "\n" << encoder.LastErrMsg();
  }
  EXPECT_EQ(encoder.TasksCount(), 0);
  // The output that named the input did not touch it.
  std::ifstream again(clip, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);
}

TEST_F(FFEncodeTest, SettingsAndIndicesReachEveryTask) {
  TRORoderuz encoder;
  ASSERT_EQ(encoder.AddTask(Remux("a.mkv")), 0) << encoder.LastErrMsg();
  ASSERT_EQ(encoder.AddTask(Remux("b.mkv")), 1) << encoder.LastErrMsg();
  TFFmpeg *a = encoder.FFmpegs(0);
  TFFmpeg *b = encoder.FFmpegs(1);
  EXPECT_EQ(a->Parent(), &encoder);
  EXPECT_EQ(encoder.InputCount(0), 1);
  EXPECT_EQ(encoder.OutputCount(0), 1);
  EXPECT_EQ(encoder.InputFilenames(0, 0), Clip());
  EXPECT_EQ(encoder.OutputFilenames(1, 0), Dir + "b.mkv");
  EXPECT_EQ(encoder.InputFilenames(0, 1), ""); // no such file
  EXPECT_EQ(encoder.OutputFiles(0, 5), nullptr);

  encoder.SetPreviewInterval(5);
  encoder.SetProgressInterval(0);
  encoder.SetReadTimeout(1234);
  EXPECT_EQ(encoder.PreviewInterval(), 10);
  EXPECT_EQ(encoder.ProgressInterval(), 10);
  for (TFFmpeg *task : {a, b}) {
    EXPECT_EQ(task->FPreviewInterval, 10000);
    EXPECT_EQ(task->StatsPeriod(), 10000);
    EXPECT_EQ(task->FReadTimeout, 1234);
  }

  // The log index follows the place in the list.
  EXPECT_EQ(a->FLogTaskIndex, 0);
  encoder.Exchange(0, 1);
  EXPECT_EQ(encoder.GetTaskIndex(a), 1);
  EXPECT_EQ(a->FLogTaskIndex, 1);
  EXPECT_EQ(b->FLogTaskIndex, 0);
  encoder.RemoveTask(0);
  EXPECT_EQ(encoder.TasksCount(), 1);
  EXPECT_EQ(encoder.GetTaskIndex(b), -1);
  EXPECT_EQ(a->FLogTaskIndex, 0);
  // A filter command before the run: the task's refusal.
  EXPECT_FALSE(encoder.SendFilterCommand(0, "t", "c", "a", 0));
  EXPECT_EQ(encoder.LastErrMsg(), "Task is not initialized.");
}

// The CPU budget is shared by the tasks that run at once: each task gets its share before
// it starts (the codecs' and filter graphs' thread count), also a task started later
// when another ends; off (0) leaves every task sized for the whole machine.
TEST_F(FFEncodeTest, CpuBudgetIsSharedByTheTasksRunningAtOnce) {
  const struct {
    int Budget, Count, Tasks, Share;
  } cases[] = {
      {8, 4, 5, 2},  // the fifth starts when one of the first four ends
      {8, 4, 2, 4},  // only two run at once
      {8, 0, 2, 8},  // one after another: the whole budget each
      {3, 4, 4, 1},  // never below one thread
      {0, 2, 2, 0},  // off
      {-5, 2, 2, 0}, // a negative budget is off
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "budget " << c.Budget << ", Start(" << c.Count << "), " << c.Tasks << " tasks");
    TRORoderuz encoder;
    encoder.SetCpuBudget(c.Budget);
    EXPECT_EQ(encoder.CpuBudget(), std::max(c.Budget, 0));
    for (int i = 0; i < c.Tasks; i++)
      ASSERT_GE(encoder.AddTask(Remux("out" + std::to_string(i) + ".mkv")), 0) << encoder.LastErrMsg();
    std::mutex lock;
    std::vector<int> shares;
    encoder.SetOnStart([&](TCustomEncoder *AEncoder, int32_t AIndex) {
      std::lock_guard g(lock);
      shares.push_back(AEncoder->FFmpegs(AIndex)->FThreadShare);
    });
    TEventLog log;
    encoder.SetOnTerminate([&](TCustomEncoder *, const TTerminateInfo &AInfo) {
      log.Add("end " + std::to_string(AInfo.TaskIndex));
    });
    encoder.Start(c.Count);
    ASSERT_TRUE(log.WaitFor("end -1"));
    std::lock_guard g(lock);
    EXPECT_EQ(shares, std::vector<int>(size_t(c.Tasks), c.Share));
  }
}

// ---- Frame hooks and previews ----

// Runs the added tasks one after another in this thread.
void RunAll(TCustomEncoder &AEncoder) {
  TEventLog log;
  log.Attach(AEncoder);
  AEncoder.Start(0);
  EXPECT_TRUE(log.Has("end -1 finished")) << ::testing::PrintToString(log.Events());
}

// Mean luma of the top-left quarter of a decoded picture's thumbnail.
double TopLeftLuma(const TFrameSummary &AFrame) {
  double sum = 0;
  int n = 0;
  for (int y = 0; y < TFrameSummary::ThumbHeight / 2; y++)
    for (int x = 0; x < TFrameSummary::ThumbWidth / 2; x++, n++)
      sum += AFrame.thumb[size_t(y * TFrameSummary::ThumbWidth + x)];
  return sum / n;
}

std::vector<TFrameSummary> DecodedPictures(const std::string &AFile) {
  TMediaSummary summary;
  std::string error;
  EXPECT_EQ(ReadMediaSummary(AFile, summary, &error, true), 0) << AFile << ": " << error;
  for (const TStreamSummary &st : summary.streams)
    if (st.type == AVMEDIA_TYPE_VIDEO)
      return st.frames;
  ADD_FAILURE() << AFile << " has no video";
  return {};
}

// An output video hook paints the top-left quarter of every picture white. With Update the
// painting is encoded, without it (or when the handler raises) the pictures stay as they
// were; StopHook ends the calls while the encoding goes on.
TEST_F(FFEncodeTest, OutputVideoHookReplacesThePictureOnlyWhenAskedTo) {
  enum TMode { Update, NoUpdate, Raise, StopAfterThree };
  const struct {
    const char *Name;
    TMode Mode;
    int Calls;   // hook calls expected
    int Painted; // leading pictures with the painting
  } cases[] = {
      {"update", Update, 25, 25},
      {"no update", NoUpdate, 25, 0},
      {"handler raises", Raise, 25, 0},
      {"stop after three", StopAfterThree, 3, 3},
  };
  const std::string cmd = "-i " + Clip() + " -an -c:v mpeg4 -q:v 2 -g 1 -y ";
  TRORoderuz plainEncoder;
  ASSERT_EQ(plainEncoder.AddTask(cmd + Dir + "plain.mkv"), 0) << plainEncoder.LastErrMsg();
  RunAll(plainEncoder);
  const std::vector<TFrameSummary> plain = DecodedPictures(Dir + "plain.mkv");
  ASSERT_EQ(plain.size(), 25u);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    TLogCollector collector(llError);
    TRORoderuz encoder;
    std::vector<int32_t> numbers;
    encoder.SetOnVideoOutputHook([&](TCustomEncoder *, THookInfo *AInfo) {
      numbers.push_back(AInfo->FrameNumber);
      TBitmap &bmp = *AInfo->Bitmap;
      EXPECT_EQ(bmp.BitsPixel(), 32);
      for (int y = 0; y < bmp.Height() / 2; y++)
        memset(bmp.ScanLine(y), 0xff, size_t(bmp.Width() / 2) * 4);
      AInfo->Update = c.Mode != NoUpdate;
      AInfo->StopHook = c.Mode == StopAfterThree && numbers.size() == 3;
      if (c.Mode == Raise)
        throw std::runtime_error("no brush");
    });
    TEventOptions hooks;
    hooks.VideoOutputHook = true;
    const std::string out = Dir + "hooked.mkv";
    ASSERT_EQ(encoder.AddTask(cmd + out, &hooks), 0) << encoder.LastErrMsg();
    RunAll(encoder);
    ASSERT_EQ(int(numbers.size()), c.Calls);
    for (int i = 0; i < c.Calls; i++)
      EXPECT_EQ(numbers[size_t(i)], i + 1);
    const std::vector<TFrameSummary> pictures = DecodedPictures(out);
    ASSERT_EQ(pictures.size(), 25u);
    for (size_t i = 0; i < pictures.size(); i++) {
      if (int(i) < c.Painted)
        EXPECT_GT(TopLeftLuma(pictures[i]), 225) << "picture " << i;
      else
        EXPECT_NEAR(TopLeftLuma(pictures[i]), TopLeftLuma(plain[i]), 2.0) << "picture " << i;
      // the rest of the picture is never touched
      EXPECT_NEAR(pictures[i].thumb.back(), plain[i].thumb.back(), 3) << "picture " << i;
    }
    const bool logged = collector.Text().find("Error occurs VideoHook event: no brush") != std::string::npos;
    EXPECT_EQ(logged, c.Mode == Raise) << collector.Text();
  }
}

// Sets every sample of channel AChannel of an audio frame to silence (0 for the signed and
// floating-point formats these tests use).
void SilenceChannel(AVFrame *AFrame, int AChannel) {
  const AVSampleFormat format = AVSampleFormat(AFrame->format);
  const int bytes = ff::av_get_bytes_per_sample(format);
  const int channels = AFrame->ch_layout.nb_channels;
  if (ff::av_sample_fmt_is_planar(format)) {
    memset(AFrame->extended_data[AChannel], 0, size_t(AFrame->nb_samples) * size_t(bytes));
    return;
  }
  for (int i = 0; i < AFrame->nb_samples; i++)
    memset(AFrame->data[0] + (size_t(i) * size_t(channels) + size_t(AChannel)) * size_t(bytes), 0, size_t(bytes));
}

// Largest absolute sample of each channel of a raw interleaved 16-bit stereo file.
std::vector<int> StereoPeaks(const std::string &AFile) {
  std::ifstream in(AFile, std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), {});
  std::vector<int> peaks(2, 0);
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    int16_t v;
    memcpy(&v, raw.data() + i, 2);
    int &peak = peaks[(i / 2) % 2];
    peak = std::max(peak, std::abs(int(v)));
  }
  EXPECT_GT(raw.size(), 44100u) << AFile;
  return peaks;
}

// Audio hooks change the samples in place: silencing the left channel on the input side or
// the right one on the output side leaves it silent in the file. A frame hook changes the
// planes directly: a grey luma plane on the input side reaches the file.
TEST_F(FFEncodeTest, AudioAndFrameHooksChangeTheSamplesAndPlanesInPlace) {
  TRORoderuz encoder;
  std::atomic<int> inputCalls{0}, outputCalls{0};
  encoder.SetOnAudioInputHook([&](TCustomEncoder *, int32_t ATask, int64_t, AVFrame *AFrame, int32_t ASize,
                                  int32_t ASampleRate, int32_t AChannels, AVSampleFormat) {
    EXPECT_EQ(ATask, 0);
    EXPECT_EQ(ASampleRate, 44100);
    EXPECT_EQ(AChannels, 2);
    EXPECT_GT(ASize, 0);
    SilenceChannel(AFrame, 0);
    inputCalls++;
  });
  encoder.SetOnAudioOutputHook([&](TCustomEncoder *, int32_t ATask, int64_t, AVFrame *AFrame, int32_t, int32_t,
                                   int32_t, AVSampleFormat ASampleFormat) {
    EXPECT_EQ(ATask, 1);
    EXPECT_EQ(ASampleFormat, AV_SAMPLE_FMT_S16);
    SilenceChannel(AFrame, 1);
    outputCalls++;
  });
  std::atomic<int> frameCalls{0};
  encoder.SetOnFrameInputHook([&](TCustomEncoder *, TFrameHookInfo *AInfo) {
    EXPECT_EQ(AInfo->FrameNumber, frameCalls + 1);
    for (int y = 0; y < AInfo->Height; y++)
      memset(AInfo->Picture->data[0] + ptrdiff_t(y) * AInfo->Picture->linesize[0], 128, size_t(AInfo->Width));
    frameCalls++;
  });
  TEventOptions in, out;
  in.AudioInputHook = in.FrameInputHook = true;
  out.AudioOutputHook = true;
  const std::string audio = "-i " + Clip() + " -vn -c:a pcm_s16le -f s16le -y ";
  ASSERT_EQ(encoder.AddTask(audio + Dir + "in.raw", &in), 0) << encoder.LastErrMsg();
  ASSERT_EQ(encoder.AddTask(audio + Dir + "out.raw", &out), 1) << encoder.LastErrMsg();
  ASSERT_EQ(encoder.AddTask("-i " + Clip() + " -an -c:v mpeg4 -q:v 2 -y " + Dir + "grey.mkv", &in), 2)
      << encoder.LastErrMsg();
  RunAll(encoder);
  EXPECT_GT(inputCalls, 0);
  EXPECT_GT(outputCalls, 0);
  const std::vector<int> left = StereoPeaks(Dir + "in.raw"), right = StereoPeaks(Dir + "out.raw");
  EXPECT_EQ(left[0], 0);
  EXPECT_GT(left[1], 1000);
  EXPECT_GT(right[0], 1000);
  EXPECT_EQ(right[1], 0);
  EXPECT_EQ(frameCalls, 25);
  for (const TFrameSummary &f : DecodedPictures(Dir + "grey.mkv"))
    for (uint8_t v : f.thumb)
      ASSERT_NEAR(v, 128, 3);
}

// Two tasks at once, each with its own input video size: every hook call carries its own
// task's index and pictures, in order, whatever the other task does meanwhile.
TEST_F(FFEncodeTest, HooksOfTasksRunningAtOnceSeeOnlyTheirOwnFrames) {
  std::string error;
  const std::string small = Dir + "small.mkv";
  TClipSpec spec = AVClipSpec(1.0);
  spec.video[0].width = 160;
  spec.video[0].height = 120;
  ASSERT_EQ(MakeMediaClip(small, spec, &error), 0) << error;
  TRORoderuz encoder;
  encoder.SetTriggerEventInMainThread(false);
  std::mutex lock;
  std::map<int, std::vector<int>> numbers; // task -> picture numbers drawn in the frames hooked
  std::map<int, std::vector<int>> widths;
  encoder.SetOnFrameInputHook([&](TCustomEncoder *, TFrameHookInfo *AInfo) {
    const int drawn = ClipFrameNumber(AInfo->Picture->data[0], AInfo->Picture->linesize[0], AInfo->Width,
                                      AInfo->Height);
    std::lock_guard g(lock);
    numbers[AInfo->TaskIndex].push_back(drawn);
    widths[AInfo->TaskIndex].push_back(AInfo->Width);
  });
  std::atomic<int> videoCalls{0};
  encoder.SetOnVideoOutputHook([&](TCustomEncoder *, THookInfo *AInfo) {
    EXPECT_EQ(AInfo->Bitmap->Width(), AInfo->TaskIndex == 0 ? 320 : 160);
    AInfo->Update = false;
    videoCalls++;
  });
  TEventOptions hooks;
  hooks.FrameInputHook = hooks.VideoOutputHook = true;
  ASSERT_EQ(encoder.AddTask("-i " + Clip() + " -an -c:v mpeg4 -y " + Dir + "a.mkv", &hooks), 0);
  ASSERT_EQ(encoder.AddTask("-i " + small + " -an -c:v mpeg4 -y " + Dir + "b.mkv", &hooks), 1);
  TEventLog log;
  log.Attach(encoder);
  encoder.Start(2);
  ASSERT_TRUE(log.WaitFor("end -1 finished"));
  std::vector<int> expected(25);
  for (int i = 0; i < 25; i++)
    expected[size_t(i)] = i;
  std::lock_guard g(lock);
  EXPECT_EQ(numbers[0], expected);
  EXPECT_EQ(numbers[1], expected);
  EXPECT_EQ(widths[0], std::vector<int>(25, 320));
  EXPECT_EQ(widths[1], std::vector<int>(25, 160));
  EXPECT_EQ(videoCalls, 50);
}

// A fast encode with a 100 ms preview interval raises OnPreviewBitmap about ten times a
// second; hooks that were not asked for in AddTask are never called.
TEST_F(FFEncodeTest, PreviewBitmapsFollowTheIntervalAndUnaskedHooksStaySilent) {
  TRORoderuz encoder;
  encoder.SetPreviewBitmap(true);
  encoder.SetPreviewInterval(100);
  std::vector<int32_t> previews; // frame numbers
  encoder.SetOnPreviewBitmap([&](TCustomEncoder *, const TPreviewInfo &AInfo) {
    EXPECT_TRUE(IsMainThread());
    EXPECT_EQ(AInfo.Bitmap->Width(), 320);
    previews.push_back(AInfo.FrameNumber);
  });
  std::atomic<int> unasked{0};
  encoder.SetOnVideoOutputHook([&](TCustomEncoder *, THookInfo *) { unasked++; });
  encoder.SetOnAudioInputHook([&](TCustomEncoder *, int32_t, int64_t, AVFrame *, int32_t, int32_t, int32_t,
                                  AVSampleFormat) { unasked++; });
  // about 3 s of encoding in real time (-re), of a 1 s clip played three times
  ASSERT_EQ(encoder.AddTask("-re -stream_loop 2 -i " + Clip() + " -an -c:v mpeg4 -y " + Dir + "p.mkv"), 0)
      << encoder.LastErrMsg();
  TEventLog log;
  log.Attach(encoder);
  const auto start = std::chrono::steady_clock::now();
  encoder.Start(1);
  ASSERT_TRUE(log.WaitFor("end -1 finished"));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(unasked, 0);
  ASSERT_GT(previews.size(), 1u);
  // The interval is kept on the encoder thread: never more than one bitmap per 100 ms of
  // the run. The handler's own times are not compared: delivery through the main thread's
  // queue moves them by its latency. The input comes in real time, so its 75 pictures
  // reach the encoder spread over at least 3 s, also on a loaded machine: fewer than 8
  // bitmaps (of about 30) mean the tap skips pictures it should show.
  EXPECT_LE(double(previews.size()), seconds * 10 + 1) << previews.size() << " in " << seconds << " s";
  EXPECT_GE(previews.size(), 8u) << previews.size() << " in " << seconds << " s";
  for (size_t i = 1; i < previews.size(); i++)
    EXPECT_GT(previews[i], previews[i - 1]);
}

// Single steps with hooks attached: each step hooks and encodes exactly one more picture.
TEST_F(FFEncodeTest, EachStepHooksOneMorePicture) {
  TRORoderuz encoder;
  std::atomic<int> hooked{0};
  encoder.SetOnVideoOutputHook([&](TCustomEncoder *, THookInfo *AInfo) {
    AInfo->Update = false;
    hooked++;
  });
  TEventOptions hooks;
  hooks.VideoOutputHook = true;
  // 4 s in real time: a slow machine that has read the whole clip before the pause would
  // drain it to the end and leave nothing to step
  ASSERT_EQ(encoder.AddTask("-re -stream_loop 3 -i " + Clip() + " -an -c:v mjpeg -y " + Dir + "s.mkv", &hooks), 0);
  TEventLog log;
  log.Attach(encoder);
  encoder.Start(1);
  ASSERT_TRUE(ServeMainThreadUntil([&] { return hooked >= 3; }));
  encoder.Pause();
  const int64_t settled = Settled([&] { return hooked.load(); });
  for (int step = 1; step <= 2; step++) {
    encoder.Step();
    ASSERT_TRUE(ServeMainThreadUntil([&] { return hooked >= settled + step; }));
    EXPECT_EQ(Settled([&] { return hooked.load(); }), settled + step);
  }
  encoder.Resume();
  ASSERT_TRUE(log.WaitFor("end -1 finished"));
  EXPECT_EQ(hooked, 100);
}

// The audio preview plays the encoded sound: 6 channels are played as stereo at their own
// rate (through the resampler), 3 channels are asked of the sound card as they are, which
// refuses them; either way the conversion goes on to its end.
TEST_F(FFEncodeTest, AudioPreviewPlaysSixChannelsAsStereoAndRefusesThree) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  const struct {
    int Channels;
    std::string Logged;
  } cases[] = {
      {6, "need resample 48000 Hz fltp 6 channels to 48000 Hz s16 2 channels for audio preview"},
      {3, "WaveOpen() failed: 3 channels not support."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Channels);
    TClipSpec spec = AVClipSpec(1.0);
    spec.video.clear();
    spec.audio[0].codec = "flac";
    spec.audio[0].sample_rate = 48000;
    spec.audio[0].channels = c.Channels;
    const std::string src = Dir + "ch" + std::to_string(c.Channels) + ".mkv";
    std::string error;
    ASSERT_EQ(MakeMediaClip(src, spec, &error), 0) << error;
    TLogCollector collector(llInfo);
    TRORoderuz encoder;
    encoder.SetPreviewAudio(true);
    ASSERT_TRUE(encoder.PreviewAudio()) << encoder.LastErrMsg();
    ASSERT_EQ(encoder.AddTask("-re -i " + src + " -c:a aac -y " + Dir + "a.m4a"), 0) << encoder.LastErrMsg();
    RunAll(encoder);
    EXPECT_NE(collector.Text().find(c.Logged), std::string::npos) << collector.Text();
    EXPECT_GT(PacketsReadBack(Dir + "a.m4a"), 40);
  }
}

// The preview window opens on the first picture and shows the pictures being encoded; when
// the user closes it the preview ends for that task while the conversion goes on to its
// end.
TEST_F(FFEncodeTest, ClosingThePreviewWindowEndsThePreviewNotTheTask) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  TRORoderuz encoder;
  encoder.SetPreviewVideo(true);
  ASSERT_TRUE(encoder.PreviewVideo()) << encoder.LastErrMsg();
  encoder.SetPreviewInterval(10);
  ASSERT_EQ(encoder.AddTask("-re -stream_loop 1 -i " + Clip() + " -an -c:v mpeg4 -y " + Dir + "w.mkv"), 0)
      << encoder.LastErrMsg();
  TFFmpeg *task = encoder.FFmpegs(0);
  TEventLog log;
  log.Attach(encoder);
  encoder.Start(1);
  std::shared_ptr<TPreviewer> previewer;
  ASSERT_TRUE(ServeMainThreadUntil([&] {
    previewer = task->Previewer();
    return previewer && previewer->WindowState().FramesShown >= 3;
  }));
  const TPreviewWindowState state = previewer->WindowState();
  EXPECT_EQ(state.Width, 320);
  EXPECT_EQ(state.Height, 240);
  EXPECT_EQ(state.Title.size(), 12u) << state.Title; // "00:00:00.123"
  SDL_Event close{};
  close.type = SDL_WINDOWEVENT;
  close.window.event = SDL_WINDOWEVENT_CLOSE;
  close.window.windowID = state.WindowID;
  ASSERT_EQ(ff::SDL_PushEvent(&close), 1) << ff::SDL_GetError();
  EXPECT_TRUE(ServeMainThreadUntil([&] { return !(task->PostHooks() & phPreview); }));
  EXPECT_EQ(task->Previewer(), nullptr);
  previewer.reset();
  ASSERT_TRUE(log.WaitFor("end -1 finished"));
  EXPECT_TRUE(log.Has("end 0 finished")) << ::testing::PrintToString(log.Events());
  EXPECT_EQ(DecodedPictures(Dir + "w.mkv").size(), 50u);
}

// Seeded random run control from this thread and from the handlers (see TEncoderStorm for
// what is driven and checked). A failure names its seed: TELVANE_STORM_SEED=<seed> replays it.
TEST_F(FFEncodeTest, ControlStormsKeepNoticesOutputsAndResources) {
  TEncoderStorm storm(Dir);
  for (const uint64_t seed : StormSeeds({1, 2, 3})) {
    TStormCounts counts;
    storm.Run(seed, StormRounds(2, 1), counts);
    for (const std::string &finding : counts.Findings)
      ADD_FAILURE() << finding;
    if (!counts.Findings.empty())
      ADD_FAILURE() << "replay with TELVANE_STORM_SEED=" << seed;
  }
}

} // namespace
