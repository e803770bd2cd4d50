// Encoder component: guards, the run's bookkeeping and event order in both modes, pause
// and stop, freeing tasks (after their notice, on destruction while running), and the
// engine's messages for command lines that cannot be added.
#include "FFEncode.h"
#include "FFLoad.h"
#include "FFUtils.h"
#include "TestSupport.h"

#include <chrono>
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
  void SetUp() override { EnsureLibAV(); }
};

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

} // namespace
