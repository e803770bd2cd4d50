// The encoder component: a list of transcoding tasks, each made from one command line,
// run one after another in the caller's thread or several at a time on threads of their
// own (thread mode), with pause, resume, step and stop over all running tasks. It turns
// the tasks' callbacks into its own events, which carry the task's index in the list and
// can be delivered on the main thread, starts the next pending task when one ends and
// gives one final notice (task index -1) when all have ended.
//
// Threads: the application calls the operations and setters from one controlling thread
// (normally the main thread). The events come from these threads:
//   OnStart                 the thread that starts the task: Start's caller, or in thread
//                           mode the thread of the task that has just ended; never moved.
//   OnBeforeFindStreamInfo  AddTask's caller, while the task opens its inputs.
//   OnProgress              the task's thread; moved to the main thread when
//                           TriggerEventInMainThread (the task waits until it has run).
//   OnTerminate (per task)  a notice thread (moved to the main thread when
//                           TriggerEventInMainThread), or, in a one-after-another run,
//                           directly on the thread that runs Start.
//   OnTerminate (final)     the same, always after every per-task notice.
//   OnPreviewBitmap         the encoder thread of the task's video stream; moved to the
//                           main thread when TriggerEventInMainThread (the encoder thread
//                           waits, so the bitmap stays as it is during the handler).
//   audio, video and frame  the node thread that handles the frame (decoder threads for
//   hooks                   the input side, encoder threads for the output side); never
//                           moved. Tasks running at once, and streams of one task, call
//                           them at the same time from their threads: a handler only sees
//                           the frame, bitmap and record of its own call.
//                           A video hook's bitmap is locked (TBitmap::Lock) during the
//                           handler, so another thread copying it waits.
// No lock of the component is held while an event handler runs: each event slot has a
// lock of its own (TEventSlot; FTerminateLock for OnStart and OnTerminate) that guards
// only the slot, and each call gets its own copy of the info record. Handlers delivered
// on the main thread never overlap; with TriggerEventInMainThread off, handlers of tasks
// running at once may run at the same time on their threads. FTerminateLock also guards
// the run's bookkeeping (completed, pending and current task); FNoticeLock counts the
// notice threads in flight; the list has its own lock (TFFmpegList). Lock order:
// FTerminateLock, then FNoticeLock or the list's lock; the slots' locks are taken alone.
// Exceptions raised by handlers are logged and go no further.
// A Stop(true) called from inside one of the component's event handlers does not wait
// (the waiting thread would be the one a task waits for); it stops like Stop(false).
// A host whose tasks write to pipes (standard output, FIFOs, "pipe:") ignores SIGPIPE
// (signal(SIGPIPE, SIG_IGN)) before it starts them: a reader that goes away then fails
// only the output it read, with EPIPE, and the task's other outputs are finished; with
// the signal's default action it ends the whole process.
//
// The media libraries: LoadAVLib(folder) loads the FFmpeg 7.1 libraries from that folder
// and nowhere else, for the whole process (every component shares them). The folder is the
// application's choice: the pack's programs take TELVANE_LIBAV when it is set, else LibAV/
// next to their program file (ProgramFolder() + "LibAV"); an installed pack has its folder
// in <prefix>/lib/telvane/LibAV (pkg-config --variable=libavdir telvane; Telvane_LIBAV_DIR
// of find_package(Telvane)), which a program may name, link or copy next to itself.
//
// The task objects (TFFmpeg, FFmpegs) are the engine's: their declarations are in
// FFEncodeTasks.h, which the pack's own programs and tests include and an installed pack
// does not have; an application reaches the tasks through the component's operations.
//
// Ownership: the component owns its list and every task in it until ClearTasks,
// RemoveTask, destruction or AutoReleaseTask frees it; a task is freed only after its run
// has ended (TCustomFFmpeg::WaitForEnd). Destroying the component stops running tasks and
// waits for them and for every notice thread; a handler of a termination notice (the
// final one included) may destroy the component or clear its tasks. The loader and the log worker are
// process-wide and never freed here.
#pragma once

#include "FFBaseComponent.h"
#include "FFDecode.h"
#include "FFmpegEvents.h"
#include "FormatConvert.h"
#include "ThreadAnnotations.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The frame hooks a task asks for in AddTask.
struct TEventOptions {
  bool AudioInputHook = false;
  bool AudioOutputHook = false;
  bool VideoInputHook = false;
  bool VideoOutputHook = false;
  bool FrameInputHook = false;
  bool FrameOutputHook = false;
};
void ClearEventOptions(TEventOptions &AEventOptions);

// The figures of one progress report (see TFFProgressEvent) with the task's index.
struct TProgressInfo {
  int32_t TaskIndex = -1;
  int32_t FileIndex = -1;
  int32_t FrameNumber = -1;
  int32_t FPS = -1;
  float Quality = -1;
  float BitRate = -1;
  int64_t CurrentSize = 0;
  int64_t CurrentDuration = 0;
  int64_t TotalDuration = -1;
};

// How a task ended; TaskIndex -1 is the final notice of a run (Finished true). ErrorCode:
// the libraries' negative error code a failed task ended with (what a command-line tool
// turns into its exit status); 0 when the task did not fail, or failed without one.
struct TTerminateInfo {
  int32_t TaskIndex = -1;
  bool Finished = false;
  bool Exception = false;
  std::string ExceptionMsg;
  int32_t ErrorCode = 0;
};

// A video hook call: the application draws on Bitmap and leaves Update true to have the
// drawing encoded (false: the frame goes on as it was); StopHook true ends this hook for
// the task. PTS: input side in the stream's time base, output side in µs.
struct THookInfo {
  int32_t TaskIndex = -1;
  TBitmap *Bitmap = nullptr;
  int32_t FrameNumber = 0;
  int64_t PTS = AV_NOPTS_VALUE;
  bool Update = true;
  bool StopHook = false;
};

// A frame hook call: the picture's planes, to change in place.
struct TFrameHookInfo {
  int32_t TaskIndex = -1;
  int32_t FrameNumber = 0;
  TAVPicture *Picture = nullptr;
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  int32_t Width = 0;
  int32_t Height = 0;
  int64_t PTS = AV_NOPTS_VALUE;
};

// A preview picture (PTS in µs).
struct TPreviewInfo {
  int32_t TaskIndex = -1;
  TBitmap *Bitmap = nullptr;
  int32_t FrameNumber = 0;
  int64_t PTS = AV_NOPTS_VALUE;
};

class TCustomEncoder;
class TFFmpeg;     // the task object the component creates (FFEncodeTasks.h)
class TFFmpegList; // the task list (FFEncodeTasks.h)

// Component events; the sender is the component.
using TEncAudioHookEvent =
    std::function<void(TCustomEncoder *ASender, int32_t ATaskIndex, const int64_t APTS, AVFrame *AFrame, int32_t ASize,
                       int32_t ASampleRate, int32_t AChannels, AVSampleFormat ASampleFormat)>;
using TEncVideoHookEvent = std::function<void(TCustomEncoder *ASender, THookInfo *AHookInfo)>;
using TEncFrameHookEvent = std::function<void(TCustomEncoder *ASender, TFrameHookInfo *AHookInfo)>;
using TEncPreviewBitmapEvent = std::function<void(TCustomEncoder *ASender, const TPreviewInfo &APreviewInfo)>;
using TEncProgressEvent = std::function<void(TCustomEncoder *ASender, TProgressInfo *AProgressInfo)>;
using TStartEvent = std::function<void(TCustomEncoder *ASender, int32_t ATaskIndex)>;
using TTerminateEvent = std::function<void(TCustomEncoder *ASender, const TTerminateInfo &ATerminateInfo)>;

class TCustomEncoder : public TFFBaseComponent {
public:
  TCustomEncoder();
  // Clears the events, stops running tasks and waits for them and for every notice
  // thread (serving main-thread calls when on the main thread), then frees the tasks.
  ~TCustomEncoder() override;

  std::string ClassName() const override { return "TCustomEncoder"; }

protected:
  // The destructor's work. A derived class calls it first in its own destructor, so that
  // no task thread calls into the object while its type changes; a second call does
  // nothing more.
  void Shutdown();

public:

  // ---- Libraries (EngineLibraries through the process-wide loader) ----
  bool AVLibLoaded() const;
  // Loads the set from the folder APath (see the top of this header for which folder);
  // false with the loader's message in LastErrMsg.
  bool LoadAVLib(const std::string &APath);
  // Frees the tasks, then unloads the set. Refused while working ("Cannot UnloadAVLib
  // while working.").
  void UnloadAVLib();

  // ---- Tasks ----
  // Creates a task from AOptions, parses it (opening its inputs and outputs) and appends
  // it; its index, or a negative code with the task's messages in LastErrMsg (-1 and the
  // text for an exception; AVERROR_EXIT when the command line asked for help or a
  // listing). Throws "FFmpeg libraries not loaded." and the working guard.
  // AEventOptions selects the task's frame hooks: only those it asks for are bound to the
  // task (the others are never called for it, and cost it nothing); none binds none.
  int AddTask(const std::string &AOptions, const TEventOptions *AEventOptions = nullptr);
  // Frees every task and returns to idle; refused while a run has not finished.
  void ClearTasks();
  void RemoveTask(int ATaskIndex);
  void Exchange(int ATaskIndex1, int ATaskIndex2);
  // Index of the task in the list, -1 when it is not there.
  int GetTaskIndex(const TCustomFFmpeg *ATask) const;

  // Runs every task: ATaskCount > 0 runs up to that many at once, each on its own thread,
  // and returns after starting them; 0 or less runs them one after another in the calling
  // thread and returns when all have ended and the final notice has been given there (also
  // when a handler stopped the run). Either way the run ends with OnTerminate(-1), also for
  // an empty list.
  void Start(int ATaskCount);
  void Pause();
  void Resume();
  void Step();
  // Stops every running task and gives every task that has not run its termination
  // notice. With AWaitForStop, returns when every task of the run has given its notice
  // (on the main thread it serves main-thread calls meanwhile).
  void Stop(bool AWaitForStop);

  // Filter commands of one task: false with a message in LastErrMsg for a bad index or
  // when the task refuses.
  bool SendFilterCommand(int ATaskIndex, const std::string &ATarget, const std::string &ACmd,
                         const std::string &AArg, int32_t AFlags);
  bool QueueFilterCommand(int ATaskIndex, const std::string &ATarget, const std::string &ACmd,
                          const std::string &AArg, int32_t AFlags, double APts);

  // ---- Indexed properties (a bad task or file index gives the value in brackets) ----
  // Read them while the task does not run: its files are closed when its run ends.
  // The task object; its members are the engine's (FFEncodeTasks.h, not installed).
  TFFmpeg *FFmpegs(int AIndex) const;                                    // (none)
  int InputCount(int ATaskIndex) const;                                  // (-1)
  int OutputCount(int ATaskIndex) const;                                 // (-1)
  AVFormatContext *InputFiles(int ATaskIndex, int AFileIndex) const;     // (none)
  AVFormatContext *OutputFiles(int ATaskIndex, int AFileIndex) const;    // (none)
  std::string InputFilenames(int ATaskIndex, int AFileIndex) const;      // ("")
  std::string OutputFilenames(int ATaskIndex, int AFileIndex) const;     // ("")
  // The decoder component that describes input AFileIndex of the task (none for a bad
  // task or file index); detached once the task's run has closed its inputs.
  TRIRovider *Decoders(int ATaskIndex, int AFileIndex) const;

  // ---- Properties ----
  std::string LastErrMsg() const;
  int TasksCount() const; // slots, empty ones included
  bool AutoReleaseTask() const { return FAutoReleaseTask; }
  void SetAutoReleaseTask(bool AValue) { FAutoReleaseTask = AValue; }
  void *UserData() const { return FData; }
  void SetUserData(void *AValue) { FData = AValue; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool AValue) { FTriggerEventInMainThread = AValue; }
  // Previews, applied at once to every task in the list and to tasks added later: the
  // encoded audio on the sound card, the preview window, the OnPreviewBitmap event. The
  // sound and the window need SDL2, loaded by the first setter that turns them on; when it
  // cannot be loaded the setting stays off and LastErrMsg has the loader's message.
  bool PreviewAudio() const { return FPreviewAudio; }
  void SetPreviewAudio(bool AValue);
  bool PreviewVideo() const { return FPreviewVideo; }
  void SetPreviewVideo(bool AValue);
  bool PreviewBitmap() const { return FPreviewBitmap; }
  void SetPreviewBitmap(bool AValue);
  // Milliseconds; values below 10 become 10; applied at once to every task.
  int PreviewInterval() const { return FPreviewInterval; }
  void SetPreviewInterval(int AValue);
  int ProgressInterval() const { return FProgressInterval; }
  void SetProgressInterval(int AValue);
  // Run-time rate emulation: read, whether any task has it on; write, every task.
  bool FrameRateEmulation() const;
  void SetFrameRateEmulation(bool AValue);
  // Also applied to every task.
  void SetReadTimeout(int AValue) override;
  void SetWriteTimeout(int AValue) override;
  // CPU budget: threads shared by the tasks that run at once (0, the default: off, each
  // task sizes its codecs and filter graphs for the whole machine). When set, every task
  // started gets max(1, budget / tasks of the run that run at once) as its thread share
  // (TCustomFFmpeg::FThreadShare) before it runs, for the encoders and filter graphs it
  // opens while running; the decoders, which open while the task is added, get the whole
  // budget. Options of the command line (-threads, -filter_threads) still win. Takes
  // effect for tasks added and started after the change; values below 0 become 0.
  int CpuBudget() const { return FCpuBudget; }
  void SetCpuBudget(int AThreads) { FCpuBudget = AThreads < 0 ? 0 : AThreads; }
  // Tasks in a process of their own (FFIsolatedTask.h; off by default): each task added
  // while it is on runs in a child program, so that a crash inside a codec ends that task
  // only ("The task's process ended with signal 11 (Segmentation fault)."). What cannot
  // cross the process boundary is refused by AddTask with a message naming it: frame
  // hooks, the previews, the frame output adapter's formats. IsolateProgram: the child
  // program (empty, the default: roderuz next to the program file, else the installed
  // one). MaxMemory: the child's address-space limit in bytes (0: none); a task that
  // grows past it ends with a message saying so. Each takes effect for tasks added later.
  bool IsolateTasks() const { return FIsolateTasks; }
  void SetIsolateTasks(bool AValue) { FIsolateTasks = AValue; }
  std::string IsolateProgram() const;
  void SetIsolateProgram(const std::string &AValue);
  int64_t MaxMemory() const { return FMaxMemory; }
  void SetMaxMemory(int64_t ABytes) { FMaxMemory = ABytes < 0 ? 0 : ABytes; }
  bool Terminated() const { return FTerminated; }
  bool Working() const { return FWorking; }
  bool Paused() const { return FPaused; }
  bool Stepped() const { return FStepped; }

  // ---- Events ----
  void SetOnStart(TStartEvent AValue);
  void SetOnProgress(TEncProgressEvent AValue);
  void SetOnTerminate(TTerminateEvent AValue);
  void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent AValue);
  void SetOnPreviewBitmap(TEncPreviewBitmapEvent AValue);
  void SetOnAudioInputHook(TEncAudioHookEvent AValue);
  void SetOnAudioOutputHook(TEncAudioHookEvent AValue);
  void SetOnVideoInputHook(TEncVideoHookEvent AValue);
  void SetOnVideoOutputHook(TEncVideoHookEvent AValue);
  void SetOnFrameInputHook(TEncFrameHookEvent AValue);
  void SetOnFrameOutputHook(TEncFrameHookEvent AValue);

protected:
  // The tasks' callbacks (hooks: on the node thread of the frame).
  virtual void DoInputVideoHook(TCustomFFmpeg *ATask, TBitmap *ABitmap, int32_t AFrameNumber, int64_t APTS,
                                bool &AUpdate, bool &AStopHook);
  virtual void DoOutputVideoHook(TCustomFFmpeg *ATask, TBitmap *ABitmap, int32_t AFrameNumber, int64_t APTS,
                                 bool &AUpdate, bool &AStopHook);
  virtual void DoInputFrameHook(TCustomFFmpeg *ATask, TAVPicture *APicture, AVPixelFormat APixFmt,
                                int32_t AFrameNumber, int32_t AWidth, int32_t AHeight, int64_t APTS);
  virtual void DoOutputFrameHook(TCustomFFmpeg *ATask, TAVPicture *APicture, AVPixelFormat APixFmt,
                                 int32_t AFrameNumber, int32_t AWidth, int32_t AHeight, int64_t APTS);
  virtual void DoPreviewBitmap(TCustomFFmpeg *ATask, TBitmap *ABitmap, int32_t AFrameNumber, int64_t APTS);
  virtual void DoProgress(TCustomFFmpeg *ATask, int32_t AFileIndex, int32_t AFrameNumber, int32_t AFPS,
                          float AQuality, float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration,
                          int64_t ATotalDuration);
  virtual void DoTaskTerminate(TCustomFFmpeg *ATask);
  void DoBeforeFindStreamInfo(TCustomFFmpeg *ATask, AVFormatContext *AFormatContext);
  void DoInputAudioHook(TCustomFFmpeg *ATask, int64_t APTS, AVFrame *AFrame, int32_t ASize, int32_t ASampleRate,
                        int32_t AChannels, AVSampleFormat ASampleFormat);
  void DoOutputAudioHook(TCustomFFmpeg *ATask, int64_t APTS, AVFrame *AFrame, int32_t ASize, int32_t ASampleRate,
                         int32_t AChannels, AVSampleFormat ASampleFormat);

private:
  void VideoHook(const TEncVideoHookEvent &AHandler, TCustomFFmpeg *ATask, TBitmap *ABitmap, int32_t AFrameNumber,
                 int64_t APTS, bool &AUpdate, bool &AStopHook);
  void FrameHook(const TEncFrameHookEvent &AHandler, TCustomFFmpeg *ATask, TAVPicture *APicture,
                 AVPixelFormat APixFmt, int32_t AFrameNumber, int32_t AWidth, int32_t AHeight, int64_t APTS);
  // The preview taps the settings ask for.
  TPostHooks WantedPostHooks() const;
  // Loads SDL2 for the previews (controlling thread); false with the message logged.
  bool LoadPreviewLibrary();
  // Binds the task's hooks that AEventOptions asks for to this component's handlers.
  void BindHooks(TFFmpeg &ATask, const TEventOptions *AEventOptions);
  // Raises "Cannot <operation> while working." when a run was started.
  void CheckWorking(const char *AOperation) const;
  // Takes the next pending task that is still in the list (advancing the current task);
  // -1 when none is left.
  int TakeNextTask() REQUIRES(FTerminateLock);
  // Raises OnStart and starts task AIndex (in thread mode on its own thread; otherwise
  // runs it to its end and, with AutoReleaseTask, frees it).
  void StartTask(int AIndex);
  // When the run's last task has ended: whether the final notice is raised directly
  // (ADirect: a one-after-another run on the thread that runs Start, and no per-task
  // notice in flight); otherwise its notice thread is counted.
  bool FinishRun(bool ADirect) REQUIRES(FTerminateLock);
  // Gives the final notice of a run, directly or on the notice thread FinishRun counted.
  void AllTasksDone(bool ADirect);
  // A notice thread, already counted by the caller: raises OnTerminate with AInfo (after
  // every per-task notice in flight when AFinal), then frees the task under
  // AutoReleaseTask.
  void StartNoticeThread(const TTerminateInfo &AInfo, bool AFinal);
  void RaiseTerminate(const TTerminateInfo &AInfo);
  // Runs AHandler: on the main thread when AMainThread, else here; an exception is logged.
  void RaiseEvent(const char *AName, bool AMainThread, const std::function<void()> &AHandler);
  // Waits until ADone (tested with ALock held), serving main-thread calls on the main
  // thread.
  void WaitFor(TMutex &ALock, TMainThreadCondition &ACond, const std::function<bool()> &ADone) EXCLUDES(ALock);
  // Waits until no notice thread is in flight.
  void WaitForNoticeThreads();
  // Frees ATask once its run has ended.
  static void FreeTask(std::unique_ptr<TFFmpeg> ATask);

  mutable TMutex FErrLock;
  std::string FLastErrMsg GUARDED_BY(FErrLock);
  void *FData = nullptr;
  std::atomic<bool> FAutoReleaseTask{false};
  std::atomic<bool> FPreviewAudio{false};
  std::atomic<bool> FPreviewVideo{false};
  std::atomic<bool> FPreviewBitmap{false};
  std::atomic<int> FPreviewInterval{100};
  std::atomic<int> FProgressInterval{500};
  std::atomic<bool> FTriggerEventInMainThread{true};
  std::atomic<int> FCpuBudget{0};
  std::atomic<bool> FIsolateTasks{false};
  std::atomic<int64_t> FMaxMemory{0};
  std::string FIsolateProgram GUARDED_BY(FErrLock);

  // An event slot: assigned and read under its own lock; a handler runs on the copy Get
  // returns, with no lock held.
  template <class T> class TEventSlot {
  public:
    void Set(T AValue) {
      TLock lock(FLock);
      FValue = std::move(AValue);
    }
    T Get() const {
      TLock lock(FLock);
      return FValue;
    }

  private:
    mutable TMutex FLock;
    T FValue GUARDED_BY(FLock);
  };
  TEventSlot<TBeforeFindStreamInfoEvent> FOnBeforeFindStreamInfo;
  TEventSlot<TEncProgressEvent> FOnProgress;
  TEventSlot<TEncPreviewBitmapEvent> FOnPreviewBitmap;
  TEventSlot<TEncAudioHookEvent> FOnInputAudioHook, FOnOutputAudioHook;
  TEventSlot<TEncVideoHookEvent> FOnInputVideoHook, FOnOutputVideoHook;
  TEventSlot<TEncFrameHookEvent> FOnInputFrameHook, FOnOutputFrameHook;
  // The run's slots and bookkeeping (the flags are atomics so that they can be read
  // without it). Taken before FNoticeLock and the task list's lock.
  TMutex FTerminateLock ACQUIRED_BEFORE(FNoticeLock);
  TTerminateEvent FOnTerminate GUARDED_BY(FTerminateLock);
  TStartEvent FOnStart GUARDED_BY(FTerminateLock);
  int FCompleteTasks GUARDED_BY(FTerminateLock) = 0;       // tasks of this run that have given their notice
  int FTaskTotal GUARDED_BY(FTerminateLock) = 0;           // tasks in the list when the run started
  int FCurrentTask GUARDED_BY(FTerminateLock) = -1;        // next slot to start
  int FPendingTasks GUARDED_BY(FTerminateLock) = 0;        // slots not yet taken
  int FRunConcurrency GUARDED_BY(FTerminateLock) = 1;      // tasks of this run that run at once (thread share divisor)
  std::thread::id FStartThread GUARDED_BY(FTerminateLock); // runs Start of a one-after-another run
  TMainThreadCondition FCompleteCond; // signalled when FCompleteTasks grows
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FThreadMode{false};
  std::atomic<bool> FWorking{false};
  std::atomic<bool> FPaused{false};
  std::atomic<bool> FStepped{false};
  std::atomic<bool> FStopRequested{false};

  // Notice threads in flight: FTaskNotices per-task ones, FNoticeThreads all of them.
  TMutex FNoticeLock;
  TMainThreadCondition FNoticeCond;
  int FTaskNotices GUARDED_BY(FNoticeLock) = 0;
  int FNoticeThreads GUARDED_BY(FNoticeLock) = 0;
  bool FShuttingDown GUARDED_BY(FNoticeLock) = false; // a final notice still waiting is dropped
  // False once the component is destroyed: a run or a notice thread whose handler
  // destroyed it holds a copy and stops touching the component.
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);

  const std::unique_ptr<TFFmpegList> FFFmpegList;
};

// The component as programs place it: the encoder with its default settings.
class TRORoderuz : public TCustomEncoder {
public:
  // Stops and waits for the tasks before this object's type changes under their calls.
  ~TRORoderuz() override { Shutdown(); }
  std::string ClassName() const override { return "TRORoderuz"; }
};
