// The task object: parse results and their messages, run control on tasks that never
// ran, the side records carried by frames and packets, the unused codec option check,
// and the progress report's figures, line and progress text.
#include "FFmpeg.h"
#include "CmdTestSupport.h"
#include "FFLog.h"
#include "FFmpegFilter.h"
#include "LogCollector.h"
#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <thread>

namespace {

class TaskTest : public ::testing::Test {
protected:
  void SetUp() override { EnsureLibAV(); }
};

TEST_F(TaskTest, ParseResultsAndMessages) {
  const struct {
    const char *Cmd;
    int Result;
    const char *LastErrMsg;
  } cases[] = {
      {"", -1, "Please refer to the demos and/or Docs/GettingStarted/Encoder.txt"},
      {"   ", -1, "Please refer to the demos and/or Docs/GettingStarted/Encoder.txt"},
      {"-h", AVERROR_EXIT, ""},
      {"-version", AVERROR_EXIT, ""},
      {"-no_such_option 1 out.mkv", AVERROR_OPTION_NOT_FOUND, "Option not found"},
      {"-y \"unterminated", AVERROR(EINVAL), "Invalid argument"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Cmd);
    TLogCapture capture;
    TCustomFFmpeg task;
    EXPECT_EQ(task.ParseOptions(c.Cmd), c.Result);
    EXPECT_EQ(task.LastErrMsg(), c.LastErrMsg);
    EXPECT_EQ(task.CmdOptions(), c.Cmd);
  }
}

TEST_F(TaskTest, StartWithoutOutputGivesTheNoticeAndRunsNothing) {
  TLogCapture capture;
  TCustomFFmpeg task;
  ASSERT_EQ(task.ParseOptions(""), -1);
  int notices = 0;
  std::thread::id noticeThread;
  task.FOnTerminate = [&](TCustomFFmpeg *ASender) {
    EXPECT_EQ(ASender, &task);
    notices++;
    noticeThread = std::this_thread::get_id();
  };
  task.StartConvert(false);
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(noticeThread, std::this_thread::get_id());
  EXPECT_TRUE(task.Terminated());
  EXPECT_FALSE(task.Converting());
  EXPECT_TRUE(task.FatalException());
  EXPECT_EQ(task.FatalMessage(), "At least one output file must be specified");
  task.StartConvert(false); // an ended task never runs again
  task.StopTask(true);      // nor gives a second notice
  EXPECT_EQ(notices, 1);
}

TEST_F(TaskTest, ControlOfATaskThatNeverRan) {
  TLogCapture capture;
  TCustomFFmpeg task;
  ASSERT_EQ(task.ParseOptions(""), -1);
  task.Pause();
  task.Step();
  task.Resume();
  EXPECT_EQ(task.FSuspended, -1);
  EXPECT_EQ(task.FStep, -1);
  task.Stop(true); // returns at once: nothing runs
  EXPECT_FALSE(task.Terminated());

  std::atomic<int> notices{0};
  std::atomic<bool> otherThread{false};
  const auto caller = std::this_thread::get_id();
  task.FOnTerminate = [&](TCustomFFmpeg *) {
    otherThread = std::this_thread::get_id() != caller;
    notices++;
  };
  task.StopTask(true); // returns after the notice, given on a thread of its own
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(otherThread);
  EXPECT_TRUE(task.Terminated());
  task.StopTask(true);
  EXPECT_EQ(notices, 1);
}

TEST_F(TaskTest, DestructionWaitsForANoticeInFlight) {
  TLogCapture capture;
  std::atomic<bool> handlerDone{false};
  {
    TCustomFFmpeg task;
    ASSERT_EQ(task.ParseOptions(""), -1);
    task.FOnTerminate = [&](TCustomFFmpeg *) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      handlerDone = true;
    };
    task.StopTask(false);
  }
  EXPECT_TRUE(handlerDone);
}

// A handler of the task's own termination notice may free the task, whether the run is
// in the caller's thread or on a thread of its own: the run touches nothing of it
// afterwards (the address sanitizer build checks).
TEST_F(TaskTest, TheTerminationNoticeMayFreeTheTask) {
  for (bool ownThread : {false, true}) {
    SCOPED_TRACE(ownThread);
    TLogCapture capture;
    auto task = std::make_unique<TCustomFFmpeg>();
    ASSERT_EQ(task->ParseOptions("-f lavfi -i testsrc=size=64x48:d=0.2 -f null -"), 0);
    std::atomic<bool> freed{false};
    task->FOnTerminate = [&](TCustomFFmpeg *) {
      // the handler lives in the task: what it needs after freeing it is taken first
      std::atomic<bool> &done = freed;
      task.reset();
      done = true;
    };
    task->StartConvert(ownThread);
    EXPECT_TRUE(WaitFor([&] { return freed.load(); }, std::chrono::seconds(20)));
  }
}

// The names of the process's threads, as top -H and debuggers show them.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  for (const TThreadState &t : ProcessThreads())
    names.insert(t.Name);
  return names;
}

// Every thread of a running task is named after its role (cut to the 15 bytes the system
// keeps): the run, demuxer, decoder, complex and simple graphs, encoders, muxers.
TEST_F(TaskTest, ThreadsAreNamedAfterTheirRoles) {
  TLogCapture capture;
  TCustomFFmpeg task;
  ASSERT_EQ(task.ParseOptions("-re -f lavfi -i testsrc=size=64x48:rate=25:d=30 -filter_complex \"[0:v]null[v]\" "
                              "-map [v] -c:v mpeg4 -f matroska -y /dev/null -map 0:v -vf null -c:v ffv1 -f null -"),
            0);
  task.StartConvert(true);
  const std::multiset<std::string> expected{"task",         "dmx0:lavfi", "dec0:0:wrapped_", "fc0",      "vf1:0",
                                            "enc0:0:mpeg4", "enc1:0:ffv1", "mux0:matroska",  "mux1:null"};
  std::multiset<std::string> names;
  const bool all = WaitFor([&] {
    names = ThreadNames();
    return std::includes(names.begin(), names.end(), expected.begin(), expected.end());
  });
  task.StopTask(true);
  std::string seen;
  for (const std::string &n : names)
    seen += n + " ";
  EXPECT_TRUE(all) << seen;
}

// -max_alloc, -cpuflags and -cpucount change the whole process: a task may use them only
// as the process's only task, and while it exists no other task is added. Its settings
// end with it.
TEST_F(TaskTest, ProcessWideOptionsNeedTheTaskToBeAlone) {
  const std::string run = " -f lavfi -i testsrc=size=64x48:d=0.1 -f null -";
  for (const char *option : {"-max_alloc 100000000", "-cpuflags 0", "-cpucount 1"}) {
    SCOPED_TRACE(option);
    const std::string name = std::string(option).substr(0, std::string(option).find(' '));
    {
      TLogCapture capture;
      TCustomFFmpeg other, task;
      EXPECT_EQ(task.ParseOptions(option + run), AVERROR(EBUSY));
      EXPECT_NE(capture.Text().find("Option " + name + " changes the whole process and cannot be used while "
                                    "another task exists."),
                std::string::npos)
          << capture.Text();
    }
    {
      TLogCapture capture;
      TCustomFFmpeg holder;
      ASSERT_EQ(holder.ParseOptions(option + run), 0) << capture.Text();
      TCustomFFmpeg other;
      EXPECT_EQ(other.ParseOptions(run), AVERROR(EBUSY));
      EXPECT_NE(capture.Text().find("Another task has set " + name + ", which applies to the whole process"),
                std::string::npos)
          << capture.Text();
    }
    // the holder is gone: its settings too
    TLogCapture capture;
    TCustomFFmpeg next;
    EXPECT_EQ(next.ParseOptions(run), 0) << capture.Text();
    EXPECT_NE(ff::av_get_cpu_flags(), 0);
  }
}

// A task's log level applies to its own lines only: a quiet task leaves another task's
// lines as they were.
TEST_F(TaskTest, ATasksLogLevelIsItsOwn) {
  TLogCollector log(llInfo);
  TCustomFFmpeg quiet, other;
  ASSERT_EQ(quiet.ParseOptions("-v quiet -f lavfi -i testsrc=size=64x48:d=0.1 -f null -"), 0);
  ASSERT_EQ(other.ParseOptions("-f lavfi -i testsrc=size=64x48:d=0.1 -f null -"), 0);
  other.StartConvert(false);
  quiet.StartConvert(false);
  EXPECT_EQ(FFLogWorker().LogLevel(), llInfo);
  size_t quietLines = 0, otherLines = 0;
  for (const std::string &e : log.Entries()) {
    quietLines += e.find("-v quiet") != std::string::npos;
    otherLines += e.find("frame=") != std::string::npos;
  }
  EXPECT_EQ(quietLines, 0u);
  // the other task's final progress line, and none of the quiet one
  EXPECT_EQ(otherLines, 1u);
}

TEST_F(TaskTest, FilterCommandsBeforeTheRun) {
  TLogCapture capture;
  TCustomFFmpeg task;
  EXPECT_FALSE(task.SendFilterCommand("all", "volume", "0.5", 0));
  EXPECT_EQ(task.LastErrMsg(), "Task is not initialized.");
  EXPECT_FALSE(task.QueueFilterCommand("all", "volume", "0.5", 0, 1.0));
  EXPECT_EQ(task.LastErrMsg(), "Task is not initialized.");
}

TEST_F(TaskTest, FrameDataCreationAndCopyOnWrite) {
  TAVFramePtr frame(ff::av_frame_alloc());
  ASSERT_TRUE(frame);
  const TFrameData *ro = FrameDataReadOnly(frame.get());
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->dec_frame_num, UINT64_MAX);
  EXPECT_EQ(ro->dec_pts, AV_NOPTS_VALUE);
  EXPECT_EQ(ro->dts_est, AV_NOPTS_VALUE);
  for (int64_t stamp : ro->wallclock)
    EXPECT_EQ(stamp, AV_NOPTS_VALUE);
  EXPECT_EQ(ro->par_enc, nullptr);
  EXPECT_EQ(ro->bits_per_raw_sample, 0);

  TFrameData *fd = FrameDataWritable(frame.get());
  ASSERT_EQ(fd, ro); // the only reference is writable: kept
  fd->dec_pts = 42;
  fd->par_enc = ff::avcodec_parameters_alloc();
  fd->par_enc->width = 320;

  // A second frame shares the record: a writable access copies it, parameters included.
  TAVFramePtr other(ff::av_frame_alloc());
  other->opaque_ref = ff::av_buffer_ref(frame->opaque_ref);
  ASSERT_TRUE(other->opaque_ref);
  EXPECT_EQ(FrameDataReadOnly(other.get()), fd);
  TFrameData *copy = FrameDataWritable(other.get());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, fd);
  EXPECT_EQ(copy->dec_pts, 42);
  ASSERT_TRUE(copy->par_enc);
  EXPECT_NE(copy->par_enc, fd->par_enc);
  EXPECT_EQ(copy->par_enc->width, 320);
  copy->dec_pts = 7;
  EXPECT_EQ(fd->dec_pts, 42);

  TAVPacketPtr packet(ff::av_packet_alloc());
  TFrameData *pd = PacketDataWritable(packet.get());
  ASSERT_TRUE(pd);
  EXPECT_EQ(pd->dts_est, AV_NOPTS_VALUE);
}

TEST_F(TaskTest, UnusedCodecOptions) {
  const struct {
    const char *Key;
    bool Used;
    bool Decode;
    int Result;
    const char *Line; // "" = nothing logged
  } cases[] = {
      {"b:v", false, false, 0, "Codec AVOption b:v (set bitrate (in bits/s)) has not been used for any stream."},
      {"b:v", true, false, 0, ""},
      {"lowres", false, false, AVERROR(EINVAL), "Codec AVOption lowres (Lower the decoding resolution by a power of "
                                                "two) is not a encoding option."},
      {"probesize", false, true, 0, ""},  // a format option: not checked
      {"no_such_key", false, true, 0, ""}, // not a codec option at all
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Key);
    TAVDict opts;
    TAVDict used;
    ff::av_dict_set(opts.addr(), c.Key, "1", 0);
    if (c.Used)
      ff::av_dict_set(used.addr(), c.Key, "", 0);
    TLogCapture capture;
    EXPECT_EQ(CheckCodecOptionsUsed(opts.get(), used.get(), nullptr, c.Decode), c.Result);
    if (*c.Line)
      EXPECT_NE(capture.Text().find(c.Line), std::string::npos) << capture.Text();
    else
      EXPECT_EQ(capture.Text(), "");
  }
}

// ---- Progress report ----

// The figures one progress callback received.
struct TProgressFigures {
  int32_t Frame = 0, Fps = 0;
  float Quality = 0, BitRate = 0;
  int64_t Size = 0, Current = 0, Total = 0;
  int Calls = 0;
};

class ProgressTest : public TaskTest {
protected:
  void SetUp() override {
    TaskTest::SetUp();
    Dir = TestTempDir();
  }
  // Parses a task of lavfi inputs (0: video, 1: audio) with AOutputs; every output
  // counts as dumped, so the first report is not held back.
  void Parse(const std::string &AOutputs) {
    Task = std::make_unique<TCustomFFmpeg>();
    TLogCapture capture;
    const int ret = Task->ParseOptions("-y -f lavfi -i testsrc2=duration=1 -f lavfi -i sine=duration=1 " + AOutputs);
    ASSERT_EQ(ret, 0) << capture.Text();
    Task->Fnb_output_dumped = int32_t(Task->Foutput_files.size());
    Task->FOnProgress = [this](TCustomFFmpeg *, int32_t AFile, int32_t AFrame, int32_t AFps, float AQuality,
                               float ABitRate, int64_t ASize, int64_t ACurrent, int64_t ATotal) {
      EXPECT_EQ(AFile, -1);
      Figures = {AFrame, AFps, AQuality, ABitRate, ASize, ACurrent, ATotal, Figures.Calls + 1};
    };
  }
  TOutputStream &Stream(size_t AFile, size_t AIndex) { return *Task->Foutput_files.at(AFile)->streams.at(AIndex); }
  // One report; the text it logged.
  std::string Report(bool ALast, int64_t ANow, int64_t ATs) {
    TLogCapture capture;
    Task->ReportProgress(ALast, 0, ANow, ATs);
    return capture.Text();
  }

  std::string Dir;
  std::unique_ptr<TCustomFFmpeg> Task;
  TProgressFigures Figures;
};

// An encoded video stream with audio: the figures of every period go to the callback
// only; the line is logged right after the filters reported new duplicated or dropped
// frames, and on the last report; the -progress text gets a block per report.
TEST_F(ProgressTest, FiguresLineAndProgressText) {
  ASSERT_NO_FATAL_FAILURE(
      Parse("-progress " + Dir + "progress.txt -map 0:v -map 1:a -c:v mpeg4 -c:a aac " + Dir + "out.mkv"));
  TOutputStream &video = Stream(0, 0);
  ASSERT_TRUE(video.filter);
  video.packets_written = 30;
  video.quality = 3 * FF_QP2LAMBDA;
  Stream(0, 1).quality = 5 * FF_QP2LAMBDA; // not a video stream: not shown
  Task->Foutput_files[0]->filesize = 150000;

  EXPECT_EQ(Report(false, 2000000, 1200000), "");
  EXPECT_EQ(Figures.Calls, 1);
  EXPECT_EQ(Figures.Frame, 30);
  EXPECT_EQ(Figures.Fps, 15);
  EXPECT_FLOAT_EQ(Figures.Quality, 3.0f);
  EXPECT_FLOAT_EQ(Figures.BitRate, 1000.0f);
  EXPECT_EQ(Figures.Size, 150000);
  EXPECT_EQ(Figures.Current, 1200000);
  EXPECT_EQ(Figures.Total, -1);

  EXPECT_EQ(Report(false, 2100000, 1300000), ""); // within the period: nothing
  EXPECT_EQ(Figures.Calls, 1);

  video.filter->nb_frames_dup = 2;
  video.filter->nb_frames_drop = 1;
  Task->FShowDupOrDrop = true;
  EXPECT_NE(Report(false, 2600000, 1500000).find(" dup=2 drop=1 speed="), std::string::npos);
  EXPECT_FALSE(Task->FShowDupOrDrop);
  EXPECT_EQ(Report(false, 3200000, 1800000), ""); // reported once

  EXPECT_NE(Report(true, 4000000, 2000000)
                .find("frame=   30 fps=7.5 q=3.0 Lsize=     146KiB time=00:00:02.000 bitrate= 600.0kbits/s dup=2 "
                      "drop=1 speed= 0.5x\n"),
            std::string::npos);
  EXPECT_EQ(Figures.Calls, 4);
  EXPECT_EQ(Figures.Fps, 8); // 7.5 to even

  std::ifstream in(Dir + "progress.txt");
  std::stringstream text;
  text << in.rdbuf();
  const std::string last = "frame=30\nfps=7.50\nstream_0_0_q=3.0\nbitrate= 600.0kbits/s\ntotal_size=150000\n"
                           "out_time_us=2000000\nout_time_ms=2000000\nout_time=00:00:02.000000\ndup_frames=2\n"
                           "drop_frames=1\nspeed= 0.5x\nprogress=end\n";
  ASSERT_GE(text.str().size(), last.size());
  EXPECT_EQ(text.str().substr(text.str().size() - last.size()), last) << text.str();
}

// Which stream the figures come from, and the texts for what is not known.
TEST_F(ProgressTest, ChosenStreamAndMissingValues) {
  const struct {
    std::string Outputs;
    std::vector<uint64_t> Packets; // per stream of output 0
    int64_t Now, Ts;
    int32_t Frame, Fps;
    std::string Line;
  } cases[] = {
      // audio only: no frame figures
      {"-map 1:a -c:a aac", {7}, 2000000, 1000000, -1, -1, "size=       0KiB time=00:00:01.000"},
      // a video stream without packets is skipped, later ones show their quality;
      // before one second fps is 0
      {"-map 0:v -map 0:v -map 0:v -c:v mpeg4", {0, 10, 5}, 500000, 400000, 10, 0,
       "frame=   10 fps=0.0 q=2.0 Lq=4.0 size=       0KiB time=00:00:00.400"},
      // no timestamp yet
      {"-map 0:v -c:v mpeg4", {3}, 2000000, AV_NOPTS_VALUE, 3, 2,
       "frame=    3 fps=1.5 q=2.0 Lsize=       0KiB time=N/A bitrate=N/A speed=N/A"},
      // copied timestamps may be negative
      {"-copyts -map 0:v -c:v mpeg4", {3}, 2000000, -500000, 3, 2, "time=-00:00:00.500"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Outputs);
    ASSERT_NO_FATAL_FAILURE(Parse(c.Outputs + " " + Dir + "out.nut"));
    for (size_t i = 0; i < c.Packets.size(); i++) {
      Stream(0, i).packets_written = c.Packets[i];
      Stream(0, i).quality = int32_t(2 * (i ? i : 1) * FF_QP2LAMBDA);
    }
    Task->Foutput_files[0]->filesize = 0;
    const std::string line = Report(true, c.Now, c.Ts);
    EXPECT_NE(line.find(c.Line), std::string::npos) << line;
    EXPECT_EQ(line.find("frame=") != std::string::npos, c.Frame >= 0) << line;
    EXPECT_EQ(Figures.Frame, c.Frame);
    EXPECT_EQ(Figures.Fps, c.Fps);
    EXPECT_EQ(Figures.Current, c.Ts == AV_NOPTS_VALUE ? 0 : c.Ts);
    if (c.Ts == AV_NOPTS_VALUE) {
      EXPECT_EQ(Figures.BitRate, -1);
    }
  }
}

} // namespace
