// Encoder component: guards, the run's bookkeeping and event order in both modes, pause
// and stop, freeing tasks (after their notice, on destruction while running), and the
// engine's messages for command lines that cannot be added.
#include "FFEncode.h"
#include "FFLoad.h"
#include "FFUtils.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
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
          (AInfo.Exception ? " failed: " + AInfo.ExceptionMsg : ""));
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
  // Serves main-thread calls until AText was logged, up to ATimeout.
  bool WaitFor(const std::string &AText, std::chrono::milliseconds ATimeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + ATimeout;
    while (!Has(AText)) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      WaitAndProcessMainThreadCalls(10);
    }
    return true;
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

// Serves main-thread calls for ADuration.
void ServeMainThread(std::chrono::milliseconds ADuration) {
  const auto end = std::chrono::steady_clock::now() + ADuration;
  while (std::chrono::steady_clock::now() < end)
    WaitAndProcessMainThreadCalls(10);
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
  ServeMainThread(1s);
  ASSERT_GT(reports, 0);

  encoder.Pause();
  EXPECT_TRUE(encoder.Paused());
  ServeMainThread(500ms); // data in flight drains
  const int reportsPaused = reports;
  const int64_t writtenPaused = written, durationPaused = duration;
  ServeMainThread(1s);
  EXPECT_EQ(reports, reportsPaused);

  encoder.Resume();
  ServeMainThread(1s);
  EXPECT_GT(reports, reportsPaused);
  EXPECT_GT(written, writtenPaused);
  EXPECT_GT(duration, durationPaused);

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
  ServeMainThread(500ms);
  ASSERT_GT(reports, 0);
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
  std::atomic<int> reports{0};
  encoder->SetProgressInterval(50);
  encoder->SetOnProgress([&](TCustomEncoder *, TProgressInfo *) { reports++; });
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(encoder->AddTask(EndlessRemux("out" + std::to_string(i) + ".mkv")), i) << encoder->LastErrMsg();
  encoder->Start(2);
  ServeMainThread(1s);
  ASSERT_GT(reports, 0);
  encoder.reset();
  // Both running outputs were finished by their tasks before the component went away.
  const int64_t size0 = FileSize(Dir + "out0.mkv"), size1 = FileSize(Dir + "out1.mkv");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(FileSize(Dir + "out0.mkv"), size0);
  EXPECT_EQ(FileSize(Dir + "out1.mkv"), size1);
  EXPECT_GT(PacketsReadBack(Dir + "out0.mkv"), 0);
  EXPECT_GT(PacketsReadBack(Dir + "out1.mkv"), 0);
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
      {"-i " + clip + " -c copy " + Dir + "no/such/folder/d.mkv", "No such file or directory"},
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

} // namespace
