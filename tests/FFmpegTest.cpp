// The task object: parse results and their messages, run control on tasks that never
// ran, the side records carried by frames and packets, and the unused codec option check.
#include "FFmpeg.h"
#include "CmdTestSupport.h"
#include "FFLog.h"
#include "TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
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

} // namespace
