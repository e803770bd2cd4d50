// Tasks in a process of their own: an isolated task gives the results, events and files
// of an in-process one; a child that dies ends only its own task, with the signal's name,
// and takes away only the file it was creating; the run control reaches the child; a
// memory limit ends a task that grows past it; what cannot cross the process boundary is
// refused when the task is added.
#include "FFEncode.h"
#include "FFEncodeTasks.h"
#include "FFIsolatedTask.h"
#include "FFUtils.h"
#include "FrameOutput.h"
#include "LogCollector.h"
#include "MediaFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What one run of an encoder said: "end <i> finished|stopped[ failed: <message>]" per
// task and for the final notice, and the progress reports per task.
class TRunLog {
public:
  void Attach(TCustomEncoder &AEncoder) {
    AEncoder.SetOnTerminate([this](TCustomEncoder *, const TTerminateInfo &AInfo) {
      std::lock_guard lock(FLock);
      FEnds.push_back("end " + std::to_string(AInfo.TaskIndex) + (AInfo.Finished ? " finished" : " stopped") +
                      (AInfo.Exception ? " failed: " + AInfo.ExceptionMsg : ""));
    });
    AEncoder.SetOnProgress([this](TCustomEncoder *, TProgressInfo *AInfo) {
      std::lock_guard lock(FLock);
      FReports[AInfo->TaskIndex]++;
      FMainThread = FMainThread && IsMainThread();
      FLastSize[AInfo->TaskIndex] = AInfo->CurrentSize;
    });
  }
  std::vector<std::string> Ends() {
    std::lock_guard lock(FLock);
    return FEnds;
  }
  int Reports(int ATask) {
    std::lock_guard lock(FLock);
    return FReports[ATask];
  }
  bool OnMainThread() {
    std::lock_guard lock(FLock);
    return FMainThread;
  }
  // Serves main-thread calls until ADone holds, up to 30 s.
  bool ServeUntil(const std::function<bool()> &ADone) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!ADone() && std::chrono::steady_clock::now() < end)
      WaitAndProcessMainThreadCalls(10);
    return ADone();
  }
  bool WaitForEnd() {
    return ServeUntil([&] {
      std::lock_guard lock(FLock);
      return !FEnds.empty() && FEnds.back().rfind("end -1", 0) == 0;
    });
  }

private:
  std::mutex FLock;
  std::vector<std::string> FEnds;
  std::map<int, int> FReports;
  std::map<int, int64_t> FLastSize;
  bool FMainThread = true;
};

void ServeFor(std::chrono::milliseconds ADuration) {
  const auto end = std::chrono::steady_clock::now() + ADuration;
  while (std::chrono::steady_clock::now() < end)
    WaitAndProcessMainThreadCalls(10);
}

pid_t ChildOf(TCustomEncoder &AEncoder, int ATask) {
  auto *task = dynamic_cast<TFFIsolatedTask *>(AEncoder.FFmpegs(ATask));
  return task ? task->ChildPid() : 0;
}

class FFIsolatedTaskTest : public ::testing::Test {
protected:
  void SetUp() override {
    EnsureLibAV();
    Dir = TestTempDir();
    Clip = Dir + "in.mkv";
    std::string error;
    ASSERT_EQ(MakeMediaClip(Clip, AVClipSpec(1.0), &error), 0) << error;
  }
  // Copies the clip over and over in real time: runs until stopped or killed.
  std::string Endless(const std::string &AOutput) {
    return "-re -stream_loop -1 -i " + Clip + " -c copy -y " + Dir + AOutput;
  }
  std::string Dir, Clip;
};

TEST_F(FFIsolatedTaskTest, AnIsolatedTaskGivesTheFileEventsAndLinesOfAnInProcessOne) {
  TLogCollector lines(llInfo);
  std::string files[2];
  for (bool isolate : {false, true}) {
    SCOPED_TRACE(isolate);
    TRORoderuz encoder;
    encoder.SetIsolateTasks(isolate);
    encoder.SetProgressInterval(20);
    TRunLog log;
    log.Attach(encoder);
    files[isolate] = Dir + (isolate ? "isolated.mkv" : "inprocess.mkv");
    ASSERT_EQ(encoder.AddTask("-i " + Clip + " -c copy -fflags +bitexact -y " + files[isolate]), 0)
        << encoder.LastErrMsg();
    EXPECT_EQ(dynamic_cast<TFFIsolatedTask *>(encoder.FFmpegs(0)) != nullptr, isolate);
    EXPECT_EQ(encoder.InputCount(0), 1);
    EXPECT_EQ(encoder.OutputCount(0), 1);
    EXPECT_EQ(encoder.InputFilenames(0, 0), Clip);
    EXPECT_EQ(encoder.OutputFilenames(0, 0), files[isolate]);
    EXPECT_EQ(encoder.OutputFilenames(0, 1), "");
    encoder.Start(1);
    ASSERT_TRUE(log.WaitForEnd());
    EXPECT_EQ(log.Ends(), (std::vector<std::string>{"end 0 finished", "end -1 finished"}));
    EXPECT_GT(log.Reports(0), 0);
    EXPECT_TRUE(log.OnMainThread());
    EXPECT_TRUE(encoder.FFmpegs(0)->Finished());
  }
  TMediaSummary inProcess, isolated;
  ASSERT_EQ(ReadMediaSummary(files[0], inProcess), 0);
  ASSERT_EQ(ReadMediaSummary(files[1], isolated), 0);
  ASSERT_EQ(isolated.streams.size(), inProcess.streams.size());
  for (size_t i = 0; i < isolated.streams.size(); i++) {
    EXPECT_EQ(isolated.streams[i].packets.size(), inProcess.streams[i].packets.size());
    EXPECT_EQ(isolated.streams[i].data_hash, inProcess.streams[i].data_hash);
  }
  // the child's lines carry the task's index, and name its input as the engine does
  const std::vector<std::string> entries = lines.Entries();
  EXPECT_GE(std::count_if(entries.begin(), entries.end(),
                          [](const std::string &AText) {
                            return AText.find("Input #0, matroska") != std::string::npos;
                          }),
            2);
}

TEST_F(FFIsolatedTaskTest, ACommandLineTheChildCannotParseGivesTheEnginesMessage) {
  std::string messages[2];
  for (bool isolate : {false, true}) {
    TRORoderuz encoder;
    encoder.SetIsolateTasks(isolate);
    EXPECT_LT(encoder.AddTask("-i " + Dir + "missing.mkv -y " + Dir + "out.mkv"), 0);
    messages[isolate] = encoder.LastErrMsg();
    EXPECT_EQ(encoder.TasksCount(), 0);
  }
  EXPECT_NE(messages[0].find("No such file or directory"), std::string::npos) << messages[0];
  EXPECT_EQ(messages[1], messages[0]);
  EXPECT_FALSE(std::filesystem::exists(Dir + "out.mkv"));
}

TEST_F(FFIsolatedTaskTest, WhatCannotCrossTheProcessBoundaryIsRefusedAtAddTask) {
  ASSERT_EQ(RegisterFrameOutputFormats(), 0);
  TEventOptions hook;
  hook.VideoOutputHook = true;
  const struct {
    const char *Name;
    const TEventOptions *Events;
    bool PreviewBitmap;
    std::string Command;
    const char *Named; // what the message names
  } cases[] = {
      {"frame hook", &hook, false, "-i " + Clip + " -y " + Dir + "a.mkv", "VideoOutputHook"},
      {"preview bitmaps", nullptr, true, "-i " + Clip + " -y " + Dir + "b.mkv", "PreviewBitmap"},
      {"frame output adapter", nullptr, false, "-i " + Clip + " -c:v rawvideo -f rawyuv 0x1234", "'rawyuv'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    TRORoderuz encoder;
    encoder.SetIsolateTasks(true);
    encoder.SetPreviewBitmap(c.PreviewBitmap);
    EXPECT_EQ(encoder.AddTask(c.Command, c.Events), -1);
    const std::string message = encoder.LastErrMsg();
    EXPECT_EQ(message.rfind("IsolateTasks: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.Named), std::string::npos) << message;
    EXPECT_EQ(encoder.TasksCount(), 0);
  }
  // the same settings without isolation are taken
  TRORoderuz encoder;
  EXPECT_EQ(encoder.AddTask("-i " + Clip + " -y " + Dir + "a.mkv", &hook), 0) << encoder.LastErrMsg();
}

// A child killed mid-task: its task ends with the signal's name, the file it was creating
// is removed, a file that was there before it stays, and the task beside it finishes.
TEST_F(FFIsolatedTaskTest, AChildThatDiesEndsOnlyItsOwnTask) {
  for (int sig : {SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string created = Dir + "created.mkv", kept = Dir + "kept.mkv", other = Dir + "other.mkv";
    std::filesystem::remove(created);
    std::filesystem::remove(other);
    std::ofstream(kept) << "the user's file";
    TRORoderuz encoder;
    encoder.SetIsolateTasks(true);
    encoder.SetProgressInterval(20);
    TRunLog log;
    log.Attach(encoder);
    ASSERT_EQ(encoder.AddTask(Endless("created.mkv")), 0) << encoder.LastErrMsg();
    ASSERT_EQ(encoder.AddTask(Endless("kept.mkv")), 1) << encoder.LastErrMsg();
    ASSERT_EQ(encoder.AddTask("-i " + Clip + " -c copy -y " + other), 2) << encoder.LastErrMsg();
    encoder.Start(3);
    ASSERT_TRUE(log.ServeUntil([&] { return log.Reports(0) > 2 && log.Reports(1) > 2; }));
    ASSERT_TRUE(std::filesystem::exists(created));
    const pid_t first = ChildOf(encoder, 0), second = ChildOf(encoder, 1);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    kill(first, sig);
    kill(second, sig);
    ASSERT_TRUE(log.WaitForEnd());
    const std::vector<std::string> ends = log.Ends();
    // the sanitizers catch a segmentation fault themselves and end the process their way
    const bool exact = !(TestSanitized && sig == SIGSEGV);
    ASSERT_EQ(ends.size(), 4u);
    for (int task : {0, 1}) {
      const std::string end = *std::find_if(ends.begin(), ends.end(), [&](const std::string &AEnd) {
        return AEnd.rfind("end " + std::to_string(task), 0) == 0;
      });
      if (exact)
        EXPECT_EQ(end, FormatText("end %d stopped failed: The task's process ended with signal %d (%s).", task, sig,
                                  strsignal(sig)));
      else
        EXPECT_NE(end.find("failed: The task's process ended with"), std::string::npos) << end;
    }
    EXPECT_NE(std::find(ends.begin(), ends.end(), "end 2 finished"), ends.end());
    EXPECT_FALSE(std::filesystem::exists(created));
    EXPECT_TRUE(std::filesystem::exists(kept));
    TMediaSummary summary;
    EXPECT_EQ(ReadMediaSummary(other, summary), 0);
    EXPECT_EQ(ChildOf(encoder, 0), 0); // reaped
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), -1);
  }
}

TEST_F(FFIsolatedTaskTest, PauseResumeAndStopReachTheChild) {
  TRORoderuz encoder;
  encoder.SetIsolateTasks(true);
  encoder.SetProgressInterval(20);
  TRunLog log;
  log.Attach(encoder);
  const std::string output = Dir + "out.mkv";
  ASSERT_EQ(encoder.AddTask(Endless("out.mkv")), 0) << encoder.LastErrMsg();
  encoder.Start(1);
  ASSERT_TRUE(log.ServeUntil([&] { return log.Reports(0) > 2; }));
  encoder.Pause();
  ServeFor(500ms); // what is on its way arrives
  const int paused = log.Reports(0);
  ServeFor(700ms);
  EXPECT_EQ(log.Reports(0), paused);
  encoder.Resume();
  ASSERT_TRUE(log.ServeUntil([&] { return log.Reports(0) > paused; }));
  encoder.Stop(true);
  ASSERT_TRUE(log.WaitForEnd());
  EXPECT_EQ(log.Ends(), (std::vector<std::string>{"end 0 stopped", "end -1 finished"}));
  EXPECT_FALSE(encoder.FFmpegs(0)->Finished());
  TMediaSummary summary;
  std::string error;
  EXPECT_EQ(ReadMediaSummary(output, summary, &error), 0) << error;
}

// The component's settings reach the child; what the command line sets itself stays.
TEST_F(FFIsolatedTaskTest, TheCommandLinesOwnProgressPeriodHoldsInTheChild) {
  TRORoderuz encoder;
  encoder.SetIsolateTasks(true);
  encoder.SetProgressInterval(10000);
  TRunLog log;
  log.Attach(encoder);
  ASSERT_EQ(encoder.AddTask("-stats_period 0.02 -re -i " + Clip + " -c copy -y " + Dir + "out.mkv"), 0)
      << encoder.LastErrMsg();
  encoder.Start(1);
  ASSERT_TRUE(log.WaitForEnd());
  EXPECT_GT(log.Reports(0), 10);
}

TEST_F(FFIsolatedTaskTest, ATaskAddedButNeverRunEndsItsChild) {
  pid_t pid;
  {
    TRORoderuz encoder;
    encoder.SetIsolateTasks(true);
    ASSERT_EQ(encoder.AddTask("-i " + Clip + " -c copy -y " + Dir + "out.mkv"), 0) << encoder.LastErrMsg();
    pid = ChildOf(encoder, 0);
    ASSERT_GT(pid, 0);
  }
  EXPECT_NE(kill(pid, 0), 0); // gone and reaped
  EXPECT_FALSE(std::filesystem::exists(Dir + "out.mkv"));
}

// The sanitizers reserve more address space than any limit a test could set.
TEST_F(FFIsolatedTaskTest, MaxMemoryEndsATaskThatGrowsPastIt) {
  if (TestSanitized)
    GTEST_SKIP() << "the sanitizers' own address space is larger than the limit";
  TRORoderuz encoder;
  encoder.SetIsolateTasks(true);
  encoder.SetMaxMemory(int64_t(1) << 30);
  TRunLog log;
  log.Attach(encoder);
  // pictures of 8192x8192 on their way between the threads: gigabytes
  ASSERT_EQ(encoder.AddTask("-f lavfi -i color=size=8192x8192:rate=25:duration=4 -c:v rawvideo -f null -"), 0)
      << encoder.LastErrMsg();
  encoder.Start(1);
  ASSERT_TRUE(log.WaitForEnd());
  const std::string end = log.Ends().front();
  EXPECT_NE(end.find("memory limit of 1024.00 MB"), std::string::npos) << end;
  EXPECT_FALSE(encoder.FFmpegs(0)->Finished());
}

} // namespace
