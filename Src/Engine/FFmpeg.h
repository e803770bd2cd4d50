// The task object: one run of the engine on one command line. TCustomFFmpeg parses its
// command line once (opening every input, setting up every output; output files are
// created when the run starts), runs it in the caller's thread or on a thread of its
// own, and offers pause, resume, single step and stop while it runs.
// It also implements the stages that the option parse calls (opening inputs and outputs)
// and the task's progress report, stream-mapping dump and final statistics.
//
// Threads: the controlling thread (normally the main thread) creates the task and calls
// ParseOptions, StartConvert and the control operations; RunTask, the run loop and the
// progress report run on the task's thread (the caller's thread or the task's own
// thread); the stages run on the scheduler's node threads and reach the task through
// their back pointer. Flags that several threads touch are atomics; FStopMutex guards
// the run's end signals; FControlLock makes each pause, resume, step, stop and step end
// one decision. No lock is held while a callback runs. A termination notice's handler
// may free the task: the run then touches nothing of it afterwards.
// Lock order (checked by the clang builds where the locks are the task's own): FSchLock,
// then FControlLock, then one of the scheduler's pause lock, FStepLock and FWaveLock
// (the wave player's locks under FWaveLock). FPaintLock is held while the preview window
// paints (the previewer's locks under it). FStopMutex, FHookLock and Fvstats_lock are
// taken alone.
// Ownership: the task owns its files, the scheduler and its option table; Cleanup frees
// what parsing and running built, and the destructor waits for a run and its
// termination notice before it frees anything.
#pragma once

#include "FFmpegEnc.h"
#include "FFmpegEvents.h"
#include "FFmpegHW.h"
#include "FFmpegOpt.h"
#include "FFmpegSched.h"
#include "CircularBuffer.h"
#include "FormatConvert.h"
#include "Previewer.h"
#include "WavePlay.h"
#include "SwResampleStubs.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Audio parameters of the audio preview, with the resampler that reaches them (owned).
struct TSwrContextDeleter {
  void operator()(SwrContext *AContext) const;
};
struct TAudioParam {
  AVChannelLayout ch_layout{};
  AVSampleFormat format = AV_SAMPLE_FMT_NONE;
  int32_t sample_rate = -1;
  std::unique_ptr<SwrContext, TSwrContextDeleter> swr_ctx;
  TAudioParam() = default;
  TAudioParam(const TAudioParam &) = delete;
  TAudioParam &operator=(const TAudioParam &) = delete;
  ~TAudioParam() { ff::av_channel_layout_uninit(&ch_layout); }
};

// Writable side record of a frame or packet (created, or made writable by copying), its
// read-only record (created when missing), or none when out of memory.
TFrameData *FrameDataWritable(AVFrame *AFrame);
const TFrameData *FrameDataReadOnly(AVFrame *AFrame);
TFrameData *PacketDataWritable(AVPacket *APacket);
// The record behind ARef (frame's or packet's opaque_ref): kept when it exists and either
// AWritable is false or it is writable; otherwise a new one (a copy of the old one, whose
// reference is dropped). 0 or AVERROR(ENOMEM) (then neither buffer is referenced).
int EnsureFrameData(AVBufferRef **ARef, bool AWritable);

// Checks the codec options of a file that no stream used: a codec option that lacks the
// decoding (ADecode) or encoding flag fails with AVERROR(EINVAL), an unused one warns.
// Options the format class knows are skipped. 0 or a negative error.
int CheckCodecOptionsUsed(const AVDictionary *AOpts, const AVDictionary *AUsed, void *ALogCtx, bool ADecode);

class TCustomFFmpeg : public TEngineOptions {
public:
  // The media libraries must be loaded.
  TCustomFFmpeg();
  // Raises FOnDestroy, stops the run and waits for it and its termination notice, then
  // frees everything.
  ~TCustomFFmpeg() override;

  std::string ClassName() const override { return "TCustomFFmpeg"; }

  // Parses ACmd (no program name in front): opens every input and sets up every output
  // (its file is only checked against the overwrite rule). 0, or a negative error with
  // the messages in LastErrMsg.
  // The parse, the run's transcoding and the run control are virtual: a task that runs
  // in a process of its own (the encoder component's isolated task) does them there.
  virtual int ParseOptions(const std::string &ACmd);
  // Runs the parsed task once: on a thread of its own (returns at once) or in the
  // calling thread (returns after the termination notice).
  void StartConvert(bool AUseThread);
  virtual void Stop(bool AWaitForStop);
  // Stops a running task, or gives the termination notice of one that never ran.
  void StopTask(bool AWaitForStop);
  virtual void Pause();
  virtual void Resume();
  virtual void Step();
  // Filter commands (answer false with LastErrMsg "Task is not initialized." before the
  // run has started its scheduler).
  bool SendFilterCommand(const std::string &ATarget, const std::string &ACmd, const std::string &AArg, int32_t AFlags);
  bool QueueFilterCommand(const std::string &ATarget, const std::string &ACmd, const std::string &AArg, int32_t AFlags,
                          double APts);
  void SetRateEmuOnTheFly(bool AOn);
  // Format context of input / output file AIndex, or none for an index out of range.
  AVFormatContext *GetInputFile(int AIndex) const;
  AVFormatContext *GetOutputFile(int AIndex) const;
  // Frees everything parsing and running built (files, scheduler).
  void Cleanup();

  bool Converting() const { return FConverting; }
  uint32_t ThreadID() const { return FThreadID; }
  bool Finished() const { return FFinished; }
  bool FatalException() const { return FFatalException; }
  std::string FatalMessage() const;
  // The negative error code the run failed with; 0 when it did not fail, or failed
  // without one (an exception, a task without outputs).
  int FatalError() const;
  bool Terminated() const { return FTerminated; }
  std::string LastErrMsg() const { return FLastErrMsg; }
  int64_t OutputDuration() const { return FOutputDuration; }
  std::string CmdOptions() const { return FCmdOptions; }
  // Bits per pixel of the video hooks' bitmaps (8, 15, 16, 24 or 32; 15 reads back as 16).
  int VideoHookBitsPixel() const { return FVideoHookBitsPixel; }
  // Blocks until the current run (if any) has ended and its termination notice is given;
  // on the main thread it serves main-thread calls meanwhile.
  void WaitForEnd();
  // The encoding stage ends a step here after each video frame it is about to encode:
  // while stepping and not stopped, the task pauses again.
  void EndStep();
  // The encoding stage waits here before each video frame: while the task steps, each
  // encoder takes one video frame per Step (frames already on their way wait here, so a
  // step advances exactly one frame). ATaken: the Step calls this encoder has used up,
  // updated. Returns at once when not stepping, and as soon as the task is
  // resumed or stopped or its run ends.
  void WaitStepTurn(uint64_t &ATaken);

  // ---- Frame hooks and preview taps ----
  // Decoder thread, per decoded audio frame before its timestamps are processed.
  void InputAudioHook(AVFrame *AFrame, const AVCodecContext &ADec);
  // Decoder thread, per decoded video frame once its timestamps are fixed: runs the input
  // frame and video hooks on the frame's own writable picture. AConverter is the
  // decoder's (made on the first hooked frame). 0 or a negative error.
  int InputVideoHookProcess(std::unique_ptr<TFormatConverter> &AConverter, AVFrame *AFrame, int32_t AFrameNumber);
  // Encoder thread, per video frame about to be encoded (ATimeBase: the codec's): the
  // output video and frame hooks, then the preview taps. AConverter is the encoder's;
  // AFrameNumber is the frame's number in the output (the frames handed to the encoder,
  // counted from 1).
  int OutputVideoHookProcess(std::unique_ptr<TFormatConverter> &AConverter, AVFrame *AFrame, AVRational ATimeBase,
                             int32_t AFrameNumber);
  // Encoder thread, per audio frame about to be encoded: the output audio hook, and the
  // audio preview, which plays the first audio output stream that reaches it (AStream).
  void OutputAudioTap(const void *AStream, AVFrame *AFrame, AVRational ATimeBase);
  // Any thread, also a hook handler itself: ends the calls of the input (AInput) or the
  // output audio hook for the rest of this task; the frames go on unchanged.
  void StopAudioHook(bool AInput) { (AInput ? FInputAudioHookOff : FOutputAudioHookOff) = true; }
  // Any thread: the preview taps (removing phPreview closes the preview window).
  void SetPostHooks(TPostHooks AHooks);
  TPostHooks PostHooks();
  // The preview window's object while the preview shows (none before the first paint).
  std::shared_ptr<TPreviewer> Previewer();
  // Any thread: plays the encoded audio while the task runs.
  void SetPreviewAudio(bool AOn) { FPreviewAudio = AOn; }
  bool PreviewAudio() const { return FPreviewAudio; }
  // The wave player's thread: fills ABuffer with preview sound (silence when there is none).
  void ReadAudioPreview(uint8_t *ABuffer, int ALength);

  // Progress report (task's thread): figures to FOnProgress, -progress text, the log line.
  void ReportProgress(bool ALast, int64_t AStartTime, int64_t ANow, int64_t ATs);
  // Logs how every input stream reaches its outputs (before the scheduler starts).
  void DumpStreamMapping();

  // Iterate every input (output) stream in file and stream order; none starts, none ends.
  TInputStream *NextInputStream(const TInputStream *APrev) const;
  TOutputStream *NextOutputStream(const TOutputStream *APrev) const;

  // ---- Engine state (read by the stages) ----
  std::vector<TInputFilePtr> Finput_files;
  std::vector<TOutputFilePtr> Foutput_files;
  // Complex filter graphs (-filter_complex) and loopback decoders (-dec), in creation order.
  std::vector<TFilterGraphPtr> Ffiltergraphs;
  std::vector<TDecoderPtr> Fdecoders;
  // This task's hardware devices (-init_hw_device and those decoders create).
  THWDeviceList FHWDevices;
  // Statistics files of -stats_enc_pre / -stats_enc_post / -stats_mux_pre.
  TEncStatsFiles Fenc_stats_files;
  // The -vstats file, opened by the first encoder that writes a line; its lock is held
  // while one line is written.
  TMutex Fvstats_lock;
  FILE *Fvstats_file GUARDED_BY(Fvstats_lock) = nullptr;
  // Threads each codec and filter graph of this task may use when the command line does
  // not say (-threads, -filter_threads); 0: size for the whole machine. Set before the
  // run by the owner of several tasks that run at once.
  std::atomic<int32_t> FThreadShare{0};
  // The "threads" value for a codec or graph the command line leaves unset: "auto", or
  // the task's share.
  std::string DefaultThreads() const;
  Scheduler *Fsch = nullptr;
  std::atomic<int32_t> Ftranscode_init_done{0};
  std::atomic<int32_t> Fnb_output_dumped{0};
  int64_t Fcopy_ts_first_pts = AV_NOPTS_VALUE;
  int64_t Flast_time = -1;
  int32_t Ffirst_report = 1;
  int32_t Fwant_sdp = 1;
  std::atomic<int64_t> FPreviewInterval{100000};
  std::atomic<int32_t> Frate_emu_on_the_fly{0};
  std::atomic<bool> FLooping{false};
  std::atomic<bool> FShowDupOrDrop{false};
  // µs the read-rate clock is set back by: the time already demuxed when rate emulation
  // was switched on during the run (the time spent paused comes from the scheduler).
  std::atomic<int64_t> FRateEmuCorrection{0};
  // Longest input duration and expected output duration, µs (-1: unknown).
  int64_t FInputDuration = -1;
  int64_t FOutputDuration = -1;
  // -1 never started, 0 running / not stepping, 1 paused / stepping.
  std::atomic<int32_t> FSuspended{-1};
  std::atomic<int32_t> FStep{-1};

  // Callbacks (set before the task runs, not changed while it runs).
  TFFAudioHookEvent FOnInputAudioHook, FOnOutputAudioHook;
  TFFVideoHookEvent FOnInputVideoHook, FOnOutputVideoHook;
  TFFFrameHookEvent FOnInputFrameHook, FOnOutputFrameHook;
  TFFPreviewBitmapEvent FOnPreviewBitmap;
  TFFProgressEvent FOnProgress;
  TNotifyEvent FOnTerminate;
  TNotifyEvent FOnDestroy;
  TBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;

protected:
  // TEngineOptions stages.
  int OpenInputFile(TOptionsContext &o, const char *AFilename) override;
  int OpenOutputFile(TOptionsContext &o, const char *AFilename) override;
  int CreateLoopbackDecoder(TOptionsContext &o, const char *AArg) override;
  int BindFilterGraphs() override;
  void CorrectInputStartTimes() override;
  int ApplySyncOffsets() override;
  int InputFileCount() const override { return int(Finput_files.size()); }
  AVFormatContext *InputFileContext(int AFile) const override;
  bool InputStreamUserDisabled(int AFile, int AStream) const override;
  int CreateFilterGraph(const std::string &AGraphDesc) override;
  int InitHWDevice(const char *AArg) override;
  int InitQSVDevice(const char *AArg) override;
  int SetFilterHWDevice(const char *AArg) override;
  int SetSdpFile(const char *AFilename) override;
  void SetVideoHookBitsPixel(int AValue) override;

  void DoTerminate();
  // The run's work on the task's thread: 0 or a negative error; an exception's text
  // becomes the task's fatal message as it is.
  virtual int TranscodeLoop();
  // Whether the parse set up an output to run for (checked when the run starts).
  virtual bool HasOutputs() const { return !Foutput_files.empty(); }
  void SetLastErrMsg(const std::string &AText) { FLastErrMsg = AText; }
  // Marks the run as failed with AText as its fatal message and AError as its error code
  // (or 0), without logging it.
  void SetFatalMessage(const std::string &AText, int AError);
  // Called by Cleanup on the thread that runs it, before the input files are closed;
  // an owner that handed the inputs on takes them back here.
  virtual void InputsClosing() {}

private:
  bool OnTaskThread() const;
  // Waits (serving main-thread calls on the main thread) until ADone,
  // which is tested with FStopMutex held (a lambda marked REQUIRES(FStopMutex)).
  void WaitUntil(const std::function<bool()> &ADone) EXCLUDES(FStopMutex);
  void RunTask();
  // Records the run's failure (AError: its error code, or 0) and logs AText.
  void TaskFatalError(const std::string &AText, int AError);

  std::string FCmdOptions;
  TCommandArgs FCmdLineBuf;
  std::string FLastErrMsg;
  std::atomic<int> FVideoHookBitsPixel{32};

  // Frame hooks. A video hook that asked to stop (or failed to convert) is off for the
  // rest of the task; the handler itself stays assigned, so no thread reads a callback
  // while another changes it.
  bool DoVideoHook(bool AInput, TFormatConverter &AConverter, TAVPicture &APicture, AVPixelFormat AFormat,
                   int AWidth, int AHeight, int32_t AFrameNumber, int64_t APts);
  void PostHookProcess(TFormatConverter &AConverter, const AVFrame &AFrame, int32_t AFrameNumber, int64_t APts,
                       bool AHooked);
  std::atomic<bool> FInputVideoHookOff{false}, FOutputVideoHookOff{false};
  std::atomic<bool> FInputAudioHookOff{false}, FOutputAudioHookOff{false}; // StopAudioHook
  // FHookLock guards the preview taps' state below; it is never held while a converter,
  // a handler or the preview window runs. FPostHooks is changed only under the lock but
  // is atomic, so that PostHooks() (asked once or twice per encoded picture) reads it
  // without the lock.
  TMutex FHookLock;
  std::atomic<TPostHooks> FPostHooks{0};
  bool FPostHooksChanged GUARDED_BY(FHookLock) = false;
  std::shared_ptr<TPreviewer> FPreviewer GUARDED_BY(FHookLock); // made by the first preview paint
  int64_t FPreviewLastTime GUARDED_BY(FHookLock) = 0;           // µs of the monotonic clock
  TMutex FPaintLock;                                            // one encoder thread paints at a time

  // Audio preview: the sound of one audio output stream (FAudioPreviewStream, claimed by
  // the first that reaches the tap) goes through FWaveBuffer to the wave player's thread.
  // FAudioParam, FDesireAudioParam and the resampled buffer belong to that stream's
  // encoder thread; FWaveLock guards opening, pausing, resuming and closing the player
  // (never held while the player calls ReadAudioPreview).
  int OpenAudioPreview(const AVFrame &AFrame);
  int ResampleForPreview(const AVFrame &AFrame, const uint8_t *&AData);
  void CloseAudioPreview();
  void PauseAudioPreview(bool APause);
  std::atomic<bool> FPreviewAudio{false};
  std::atomic<bool> FWaveClosing{false};     // the player's thread stops waiting for sound
  std::atomic<const void *> FAudioPreviewStream{nullptr};
  TMutex FWaveLock ACQUIRED_AFTER(FControlLock);
  std::unique_ptr<TWavePlayer> FWavePlayer GUARDED_BY(FWaveLock);
  TCircularBuffer FWaveBuffer;
  std::atomic<int32_t> FWaveCanWrite{0};
  TAudioParam FAudioParam, FDesireAudioParam;
  TAVMem<uint8_t> FResampledBuffer;
  unsigned FResampledSize = 0;
  // Guards the scheduler pointer against the controlling thread's Pause, Resume, Step
  // and Stop while the task's thread frees it.
  TMutex FSchLock ACQUIRED_BEFORE(FControlLock);
  // Makes each change of FSuspended / FStep / FBroken and the scheduler's pause flag one
  // decision: Pause, Resume, Step, Stop and the encoder's EndStep. Taken after FSchLock
  // (EndStep takes it alone: its scheduler lives while its encoder runs); the scheduler's
  // pause lock, FStepLock and FWaveLock may be taken under it. Never held while a thread
  // is joined or a handler runs.
  TMutex FControlLock;
  // False once the task is destroyed; the run's body holds a copy, so that a task freed
  // by its own termination notice's handler is not touched after it.
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> FConverting{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFatalException{false};
  std::atomic<uint32_t> FThreadID{0};
  // written by the task's thread before the termination notice
  std::string FFatalMessage GUARDED_BY(FStopMutex);
  int FFatalError GUARDED_BY(FStopMutex) = 0;

  // The run's end signals (FStopEvent and FTermEvent): FRunning is true from the start
  // of a run until it has ended, FNotifying counts termination-notice threads in flight.
  mutable TMutex FStopMutex;
  TMainThreadCondition FStopCond;
  bool FRunning GUARDED_BY(FStopMutex) = false;
  int FNotifying GUARDED_BY(FStopMutex) = 0;

  // Step turns: FStepCount counts the Step calls, FStepOpen lets every waiting encoder
  // through once the run is ending; both guarded by FStepLock. The step flags themselves
  // are FStep and FBroken; whoever changes them wakes the waiters (WakeStepWaiters).
  void WakeStepWaiters();
  TMutex FStepLock ACQUIRED_AFTER(FControlLock);
  TCondition FStepCond;
  uint64_t FStepCount GUARDED_BY(FStepLock) = 0;
  bool FStepOpen GUARDED_BY(FStepLock) = false;
};
