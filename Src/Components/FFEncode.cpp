/*
 * Holds a list of encoding tasks and runs them either one after another on the calling thread or
 * several at once, reporting each task's end and the run's end through OnTerminate notices.
 * TFFmpegList owns the tasks under FLock and keeps each task's FLogTaskIndex equal to its
 * position. AddTask parses options into a task and binds its callbacks to the Do* methods, which
 * pass the data on to the user's handlers, mostly through RaiseEvent. Start, StartTask, Stop and
 * DoTaskTerminate share run counters under FTerminateLock, and the notice counters under
 * FNoticeLock let the final notice wait until every task notice has been given. Shutdown and the
 * destructor wait for notice threads, and FAlive lets running code see that a handler destroyed
 * the component.
 */
#include "FFEncode.h"
#include "FFEncodeTasks.h"
#include "FFIsolatedTask.h"

#include "FFLoad.h"
#include "FFLog.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace {

// Depth of the component's event handlers running on this thread; Stop(true) does not
// wait inside one.
thread_local int GEventDepth = 0;

// The component whose termination notice this thread is delivering (a notice thread, or
// the main thread running a notice for one): its destruction in that handler does not
// wait for that notice's own thread.
thread_local const void *GNoticeOf = nullptr;

// Values below 10 become 10, e.g. 3 gives 10 and 250 stays 250; callers then multiply the result
// by 1000 before handing it to the tasks.
int ClampInterval(int AValue) { return AValue < 10 ? 10 : AValue; }

} // namespace

// Every field goes back to its value-initialised default.
void ClearEventOptions(TEventOptions &AEventOptions) { AEventOptions = TEventOptions{}; }

// ---- TFFmpegList ----

int TFFmpegList::Add(std::unique_ptr<TFFmpeg> ATask) {
  // The task goes to the end and Reindex renumbers every task, so the returned index is the new
  // size minus one, e.g. 2 for a third task.
  TLock lock(FLock);
  FList.push_back(std::move(ATask));
  Reindex();
  return int(FList.size()) - 1;
}

// The tasks are moved out under the lock and waited for only after it is released, because a task
// ending runs DoTaskTerminate, whose GetTaskIndex takes FLock through IndexOf; waiting under the
// lock would block that path.
void TFFmpegList::Clear() {
  std::vector<std::unique_ptr<TFFmpeg>> tasks;
  {
    TLock lock(FLock);
    tasks.swap(FList);
  }
  // Slots emptied by Release are null and are skipped; each other task is waited for, then
  // destroyed by reset.
  for (auto &task : tasks)
    if (task) {
      task->WaitForEnd();
      task.reset();
    }
}

// An out-of-range index does nothing. Later tasks shift down by one and are renumbered, e.g.
// deleting index 1 of 4 makes old index 3 become 2; the removed task is waited for outside the
// lock, for the same reason as in Clear.
void TFFmpegList::Delete(int AIndex) {
  std::unique_ptr<TFFmpeg> task;
  {
    TLock lock(FLock);
    if (AIndex < 0 || size_t(AIndex) >= FList.size())
      return;
    task = std::move(FList[AIndex]);
    FList.erase(FList.begin() + AIndex);
    Reindex();
  }
  if (task)
    task->WaitForEnd();
}

// Either index out of range makes this a no-op; the swap moves ownership, and Reindex makes the
// log indices follow the new positions.
void TFFmpegList::Exchange(int AIndex1, int AIndex2) {
  TLock lock(FLock);
  if (AIndex1 < 0 || AIndex2 < 0 || size_t(AIndex1) >= FList.size() || size_t(AIndex2) >= FList.size())
    return;
  std::swap(FList[AIndex1], FList[AIndex2]);
  Reindex();
}

// Ownership stays with the list: the pointer is null for an out-of-range index or a released slot,
// and lives only as long as the task stays in the list.
TFFmpeg *TFFmpegList::Get(int AIndex) const {
  TLock lock(FLock);
  return AIndex >= 0 && size_t(AIndex) < FList.size() ? FList[AIndex].get() : nullptr;
}

// The slot is left null instead of erased, so the other tasks keep their indices; Count still
// includes it, AssignedCount does not.
std::unique_ptr<TFFmpeg> TFFmpegList::Release(int AIndex) {
  TLock lock(FLock);
  if (AIndex < 0 || size_t(AIndex) >= FList.size())
    return nullptr;
  return std::move(FList[AIndex]);
}

// A null task gives -1 without scanning; the search compares pointers, one slot at a time.
int TFFmpegList::IndexOf(const TCustomFFmpeg *ATask) const {
  TLock lock(FLock);
  for (size_t i = 0; ATask && i < FList.size(); i++)
    if (FList[i].get() == ATask)
      return int(i);
  return -1;
}

int TFFmpegList::Count() const {
  TLock lock(FLock);
  return int(FList.size());
}

// Counts only non-null slots, e.g. 3 slots with one released gives 2 here but 3 from Count; Start
// uses this value as the number of completions a run waits for.
int TFFmpegList::AssignedCount() const {
  TLock lock(FLock);
  int n = 0;
  for (const auto &task : FList)
    n += task != nullptr;
  return n;
}

// The callback runs with FLock held, and released (null) slots are skipped.
void TFFmpegList::ForEach(const std::function<void(int AIndex, TFFmpeg &ATask)> &AProc) const {
  TLock lock(FLock);
  for (size_t i = 0; i < FList.size(); i++)
    if (FList[i])
      AProc(int(i), *FList[i]);
}

// Called with FLock held; null slots keep no index.
void TFFmpegList::Reindex() {
  for (size_t i = 0; i < FList.size(); i++)
    if (FList[i])
      FList[i]->FLogTaskIndex = int32_t(i);
}

// ---- TCustomEncoder: construction ----

TCustomEncoder::TCustomEncoder() : FFFmpegList(std::make_unique<TFFmpegList>()) {}

TCustomEncoder::~TCustomEncoder() {
  Shutdown();
  // A notice thread or a run whose handler destroyed the component stops touching it.
  *FAlive = false;
}

void TCustomEncoder::Shutdown() {
  // The handlers are cleared first, so notices given during the stop and the waits below find no
  // user handler to call.
  SetOnStart(nullptr);
  SetOnProgress(nullptr);
  SetOnTerminate(nullptr);
  // A stop is needed only while a run has not yet reached its final notice; FTerminated marks that
  // the final notice has been decided.
  if (FWorking && !FTerminated)
    Stop(true);
  // Task threads first (the last one may still be starting the final notice), then the
  // notice threads: every one but the one whose handler is destroying the component. A
  // final notice not yet given is dropped (its handler is gone already).
  FFFmpegList->Clear();
  {
    TLock lock(FNoticeLock);
    // Setting the flag under FNoticeLock and then broadcasting releases a final notice thread
    // still waiting for FTaskNotices to reach 0 (see StartNoticeThread), so it runs on instead of
    // blocking this wait.
    FShuttingDown = true;
  }
  FNoticeCond.notify_all();
  // When this thread is delivering one of this component's notices (GNoticeOf was set in
  // StartNoticeThread), that notice's thread is still counted, so the wait ends at 1 instead of 0.
  const int self = GNoticeOf == this ? 1 : 0;
  WaitFor(FNoticeLock, FNoticeCond, [&]() REQUIRES(FNoticeLock) { return FNoticeThreads <= self; });
}

// ---- Task object ----

TFFmpeg::~TFFmpeg() {
  // The task is stopped, then waited for, before its members are destroyed.
  Stop(true);
  WaitForEnd();
}

int TFFmpeg::FileCount(bool AOutput) const { return int(AOutput ? Foutput_files.size() : Finput_files.size()); }

// A null context or a context without a url gives an empty string.
std::string TFFmpeg::FileUrl(bool AOutput, int AIndex) const {
  const AVFormatContext *ctx = AOutput ? GetOutputFile(AIndex) : GetInputFile(AIndex);
  return ctx && ctx->url ? ctx->url : "";
}

// Decoders are made on demand: index 2 on an empty vector grows it to 3 slots and fills only slot
// 2; a negative index gives null.
TRIRovider *TFFmpeg::GetDecoder(int AFileIndex) {
  if (AFileIndex < 0)
    return nullptr;
  if (size_t(AFileIndex) >= FDecoders.size())
    FDecoders.resize(size_t(AFileIndex) + 1);
  if (!FDecoders[AFileIndex])
    FDecoders[AFileIndex] = std::make_unique<TRIRovider>();
  return FDecoders[AFileIndex].get();
}

// Each existing decoder drops its file handle; empty slots are skipped.
void TFFmpeg::InputsClosing() {
  for (auto &decoder : FDecoders)
    if (decoder)
      decoder->SetFileHandle(nullptr);
}

// ---- Libraries ----

bool TCustomEncoder::AVLibLoaded() const { return FFLoader().Loaded(EngineLibraries); }

// The path is set on the shared loader before loading; on failure the loader's message is copied
// into FLastErrMsg under FErrLock.
bool TCustomEncoder::LoadAVLib(const std::string &APath) {
  TFFLoader &loader = FFLoader();
  loader.SetLibraryPath(APath);
  if (loader.Load(EngineLibraries))
    return true;
  TLock lock(FErrLock);
  FLastErrMsg = loader.LastErrMsg();
  return false;
}

void TCustomEncoder::UnloadAVLib() {
  // Throws while a run is working, since the tasks and the libraries are still in use.
  CheckWorking("UnloadAVLib");
  // Tasks hold library objects: they go first.
  FFFmpegList->Clear();
  FFLoader().Unload(EngineLibraries);
}

// ---- Tasks ----

void TCustomEncoder::CheckWorking(const char *AOperation) const {
  // Throws, e.g. "Cannot AddTask while working.", whenever FWorking is set, including a run that
  // has already terminated but was not cleared.
  if (FWorking)
    throw std::runtime_error(FormatText("Cannot %s while working.", AOperation));
}

TFFmpeg *TCustomEncoder::FFmpegs(int AIndex) const { return FFFmpegList->Get(AIndex); }

std::string TCustomEncoder::IsolateProgram() const {
  TLock lock(FErrLock);
  return FIsolateProgram;
}

void TCustomEncoder::SetIsolateProgram(const std::string &AValue) {
  TLock lock(FErrLock);
  FIsolateProgram = AValue;
}

int TCustomEncoder::TasksCount() const { return FFFmpegList->Count(); }

std::string TCustomEncoder::LastErrMsg() const {
  TLock lock(FErrLock);
  return FLastErrMsg;
}

// Null options bind nothing; each requested hook is bound to this component, and the placeholders
// pass the task's arguments straight to the matching Do* method.
void TCustomEncoder::BindHooks(TFFmpeg &ATask, const TEventOptions *AEventOptions) {
  if (!AEventOptions)
    return;
  using namespace std::placeholders;
  // Only the hooks asked for reach the task: the others cost it no conversion.
  if (AEventOptions->AudioInputHook)
    ATask.FOnInputAudioHook = std::bind(&TCustomEncoder::DoInputAudioHook, this, _1, _2, _3, _4, _5, _6, _7);
  if (AEventOptions->AudioOutputHook)
    ATask.FOnOutputAudioHook = std::bind(&TCustomEncoder::DoOutputAudioHook, this, _1, _2, _3, _4, _5, _6, _7);
  if (AEventOptions->VideoInputHook)
    ATask.FOnInputVideoHook = std::bind(&TCustomEncoder::DoInputVideoHook, this, _1, _2, _3, _4, _5, _6);
  if (AEventOptions->VideoOutputHook)
    ATask.FOnOutputVideoHook = std::bind(&TCustomEncoder::DoOutputVideoHook, this, _1, _2, _3, _4, _5, _6);
  if (AEventOptions->FrameInputHook)
    ATask.FOnInputFrameHook = std::bind(&TCustomEncoder::DoInputFrameHook, this, _1, _2, _3, _4, _5, _6, _7);
  if (AEventOptions->FrameOutputHook)
    ATask.FOnOutputFrameHook = std::bind(&TCustomEncoder::DoOutputFrameHook, this, _1, _2, _3, _4, _5, _6, _7);
}

// Missing libraries or a working run throw; every other failure, including exceptions from making
// or parsing the task, returns -1 with the message in FLastErrMsg.
int TCustomEncoder::AddTask(const std::string &AOptions, const TEventOptions *AEventOptions) {
  if (!AVLibLoaded())
    throw std::runtime_error("FFmpeg libraries not loaded.");
  CheckWorking("AddTask");
  std::string error;
  int ret = -1;
  try {
    std::unique_ptr<TFFmpeg> task;
    if (FIsolateTasks) {
      // A non-empty message means the options or settings cannot run isolated, and the task is
      // refused.
      error = IsolationRefusal(AEventOptions, FPreviewAudio, FPreviewVideo, FPreviewBitmap, AOptions);
      if (!error.empty())
        throw std::runtime_error(error);
      task = std::make_unique<TFFIsolatedTask>(this, TIsolation{IsolateProgram(), FMaxMemory});
    } else
      task = std::make_unique<TFFmpeg>(this);
    // The component's intervals are multiplied by 1000 for the task, e.g. 500 becomes 500000.
    task->FPreviewInterval = int64_t(FPreviewInterval) * 1000;
    task->Fstats_period = int64_t(FProgressInterval) * 1000;
    task->FReadTimeout = ReadTimeout();
    task->FWriteTimeout = WriteTimeout();
    // The decoders open during the parse, before it is known how many tasks will run
    // at once: they stay within the whole budget. The start divides it.
    task->FThreadShare = FCpuBudget.load();
    task->FOnBeforeFindStreamInfo = [this](TCustomFFmpeg *ATask, AVFormatContext *AContext) {
      DoBeforeFindStreamInfo(ATask, AContext);
    };
    // The parse's lines carry the index the task will have.
    task->FLogTaskIndex = FFFmpegList->Count();
    // A negative result is a parse failure; the task is then destroyed when its unique_ptr leaves
    // the try block, and never enters the list.
    ret = task->ParseOptions(AOptions);
    if (ret < 0)
      error = task->LastErrMsg();
    else {
      // Progress, terminate and preview callbacks are bound only once the parse succeeded.
      task->FOnProgress = [this](TCustomFFmpeg *ATask, int32_t AFileIndex, int32_t AFrameNumber, int32_t AFPS,
                                 float AQuality, float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration,
                                 int64_t ATotalDuration) {
        DoProgress(ATask, AFileIndex, AFrameNumber, AFPS, AQuality, ABitRate, ACurrentSize, ACurrentDuration,
                   ATotalDuration);
      };
      task->FOnTerminate = [this](TCustomFFmpeg *ATask) { DoTaskTerminate(ATask); };
      task->FOnPreviewBitmap = [this](TCustomFFmpeg *ATask, TBitmap *ABitmap, int32_t AFrameNumber, int64_t APTS) {
        DoPreviewBitmap(ATask, ABitmap, AFrameNumber, APTS);
      };
      // Each input file gets its decoder bound to its input context, which creates decoders for
      // indexes 0 to the input count minus one.
      for (int i = 0; i < int(task->Finput_files.size()); i++)
        task->GetDecoder(i)->SetFileHandle(task->GetInputFile(i));
      task->SetPreviewAudio(FPreviewAudio);
      task->SetPostHooks(WantedPostHooks());
      BindHooks(*task, AEventOptions);
      ret = FFFmpegList->Add(std::move(task));
    }
  } catch (const std::exception &e) {
    error = e.what();
    ret = -1;
  }
  // Only a failure overwrites FLastErrMsg; a success leaves the previous message.
  if (ret < 0) {
    TLock lock(FErrLock);
    FLastErrMsg = error;
  }
  return ret;
}

void TCustomEncoder::ClearTasks() {
  // Allowed once the run has terminated, e.g. from the final OnTerminate handler; a run still in
  // progress throws.
  if (FWorking && !FTerminated)
    throw std::runtime_error("Cannot ClearTasks while working.");
  FFFmpegList->Clear();
  // Notices of the finished run end first, so that none arrives during a later run. A
  // handler of such a notice (the final OnTerminate, typically) does not wait for itself.
  if (GEventDepth == 0)
    WaitForNoticeThreads();
  {
    TLock lock(FErrLock);
    FLastErrMsg.clear();
  }
  // FCurrentTask goes to -1 and every run flag is cleared, so a later Start begins from a clean
  // state.
  TLock lock(FTerminateLock);
  FCompleteTasks = 0;
  FTaskTotal = 0;
  FCurrentTask = -1;
  FPendingTasks = 0;
  FTerminated = false;
  FThreadMode = false;
  FWorking = false;
  FPaused = false;
  FStepped = false;
  FStopRequested = false;
}

void TCustomEncoder::RemoveTask(int ATaskIndex) {
  CheckWorking("RemoveTask");
  FFFmpegList->Delete(ATaskIndex);
}

void TCustomEncoder::Exchange(int ATaskIndex1, int ATaskIndex2) {
  CheckWorking("Exchange");
  FFFmpegList->Exchange(ATaskIndex1, ATaskIndex2);
}

int TCustomEncoder::GetTaskIndex(const TCustomFFmpeg *ATask) const { return FFFmpegList->IndexOf(ATask); }

// The task is waited for, then destroyed when the parameter goes out of scope.
void TCustomEncoder::FreeTask(std::unique_ptr<TFFmpeg> ATask) {
  if (ATask)
    ATask->WaitForEnd();
}

// ---- Running ----

int TCustomEncoder::TakeNextTask() {
  // Callers hold FTerminateLock. Released slots are skipped: with FCurrentTask 1, slot 1 null and
  // FPendingTasks 2, slot 1 is consumed, index 2 is returned and FCurrentTask becomes 3, which
  // Stop later reads as the first untaken index.
  while (FPendingTasks > 0) {
    FPendingTasks--;
    const int index = FCurrentTask++;
    if (FFFmpegList->Get(index))
      return index;
  }
  return -1;
}

// A positive ATaskCount runs up to that many tasks at once on their own threads; 0 or less runs
// them one after another on this thread.
void TCustomEncoder::Start(int ATaskCount) {
  CheckWorking("StartTask");
  bool empty, finalDirect = false;
  {
    TLock lock(FTerminateLock);
    FCompleteTasks = 0;
    FCurrentTask = 0;
    FPendingTasks = FFFmpegList->Count();
    FTaskTotal = FFFmpegList->AssignedCount();
    // E.g. ATaskCount 8 with 3 tasks gives 3, ATaskCount 2 with no tasks gives 1, and ATaskCount 0
    // gives 1.
    FRunConcurrency = ATaskCount > 0 ? std::max(1, std::min(ATaskCount, FTaskTotal)) : 1;
    FTerminated = false;
    FThreadMode = ATaskCount > 0;
    FWorking = true;
    FPaused = false;
    FStepped = false;
    FStopRequested = false;
    FStartThread = std::this_thread::get_id();
    empty = FTaskTotal == 0;
    if (empty) {
      FPendingTasks = 0;
      FTerminated = true;
      // FinishRun decides, under both locks, whether the final notice is given on this thread or
      // counted for a notice thread.
      finalDirect = FinishRun(!FThreadMode);
    }
  }
  // Nothing to run: the run ends at once, with its final notice.
  if (empty) {
    AllTasksDone(finalDirect);
    return;
  }
  // A one-after-another run's handlers may destroy the component (the final notice's,
  // typically): then the loop ends without touching it.
  const std::shared_ptr<std::atomic<bool>> alive = FAlive;
  // With threads, only the first ATaskCount tasks start here and DoTaskTerminate starts the others
  // as tasks end; one after another, the loop takes every remaining task until TakeNextTask
  // returns -1.
  for (int started = 0; !FThreadMode || started < ATaskCount; started++) {
    int index;
    {
      TLock lock(FTerminateLock);
      index = TakeNextTask();
    }
    if (index < 0)
      break;
    StartTask(index);
    if (!*alive)
      return;
  }
  if (FThreadMode)
    return;
  // A one-after-another run gives its final notice here, before it returns, once every
  // task's notice has been given (a stop gives the tasks that never started theirs on
  // threads of their own).
  WaitFor(FTerminateLock, FCompleteCond, [&]() REQUIRES(FTerminateLock) { return FCompleteTasks >= FTaskTotal; });
  WaitFor(FNoticeLock, FNoticeCond, [&]() REQUIRES(FNoticeLock) { return FTaskNotices == 0; });
  bool finish;
  {
    TLock lock(FTerminateLock);
    // FTerminated is tested and set under FTerminateLock so the final notice is decided once only.
    finish = !FTerminated;
    if (finish) {
      FTerminated = true;
      finalDirect = FinishRun(true);
    }
  }
  if (finish)
    AllTasksDone(finalDirect);
}

void TCustomEncoder::StartTask(int AIndex) {
  TFFmpeg *task = FFFmpegList->Get(AIndex);
  TStartEvent onStart;
  int concurrency;
  {
    TLock lock(FTerminateLock);
    onStart = FOnStart;
    concurrency = FRunConcurrency;
  }
  // The CPU budget is divided among the tasks that run at once; 0 leaves the task's
  // codecs to size themselves for the whole machine.
  const int budget = FCpuBudget;
  // E.g. a budget of 8 with 3 tasks at once gives 2 each; a budget of 2 with 3 gives 1, since max
  // keeps at least 1.
  task->FThreadShare = budget > 0 ? std::max(1, budget / concurrency) : 0;
  if (onStart)
    RaiseEvent("OnStart", false, [&] { onStart(this, AIndex); });
  // A stop that came before the start: the task gives its notice without running.
  if (FStopRequested) {
    // The task gives its terminate notice without running, so the completion count still reaches
    // FTaskTotal.
    task->StopTask(false);
    return;
  }
  const std::shared_ptr<std::atomic<bool>> alive = FAlive;
  task->StartConvert(FThreadMode);
  if (!*alive)
    return;
  // Here the task has ended: with auto release its slot is emptied and the task is waited for and
  // destroyed.
  if (!FThreadMode) {
    if (FAutoReleaseTask)
      FreeTask(FFFmpegList->Release(AIndex));
    return;
  }
  // A stop or pause that came while the task was starting reaches it now.
  if (FStopRequested)
    task->Stop(false);
  else if (FPaused)
    task->Pause();
}

void TCustomEncoder::Pause() {
  // Does nothing outside a run or when already paused or stepping; Resume clears either state.
  if (!FWorking || FPaused || FStepped)
    return;
  FFFmpegList->ForEach([](int, TFFmpeg &ATask) { ATask.Pause(); });
  FPaused = true;
}

void TCustomEncoder::Resume() {
  if (!FWorking || (!FPaused && !FStepped))
    return;
  FFFmpegList->ForEach([](int, TFFmpeg &ATask) { ATask.Resume(); });
  FPaused = false;
  FStepped = false;
}

void TCustomEncoder::Step() {
  if (!FWorking)
    return;
  // Stepping clears the paused state; Resume is needed to leave it.
  FFFmpegList->ForEach([](int, TFFmpeg &ATask) { ATask.Step(); });
  FPaused = false;
  FStepped = true;
}

void TCustomEncoder::Stop(bool AWaitForStop) {
  int firstUntaken;
  bool runsHere; // this thread runs the tasks one after another
  {
    TLock lock(FTerminateLock);
    // FPendingTasks is cleared even without a run, and before the check, so no further task is
    // taken.
    FPendingTasks = 0;
    if (!FWorking)
      return;
    FStopRequested = true;
    firstUntaken = FCurrentTask;
    runsHere = !FThreadMode && std::this_thread::get_id() == FStartThread;
  }
  FPaused = false;
  FStepped = false;
  // Tasks taken for a start are stopped (a task still starting sees the request itself);
  // tasks never taken give their notice without running.
  FFFmpegList->ForEach([&](int AIndex, TFFmpeg &ATask) {
    // E.g. with FCurrentTask 2, tasks 0 and 1 get Stop and tasks from 2 on get StopTask; released
    // slots are skipped by ForEach.
    if (AIndex < firstUntaken)
      ATask.Stop(false);
    else
      ATask.StopTask(false);
  });
  // A one-after-another run cannot be waited for by the thread that runs it.
  if (!AWaitForStop || GEventDepth > 0 || runsHere)
    return;
  WaitFor(FTerminateLock, FCompleteCond, [&]() REQUIRES(FTerminateLock) { return FCompleteTasks >= FTaskTotal; });
}

// ---- Events ----

void TCustomEncoder::RaiseEvent(const char *AName, bool AMainThread, const std::function<void()> &AHandler) {
  // The depth counter covers the handler's whole call and is restored by the local destructor even
  // when the handler throws; Stop and ClearTasks read it to avoid waiting inside handlers.
  auto call = [&] {
    GEventDepth++;
    struct TDepth {
      ~TDepth() { GEventDepth--; }
    } depth;
    AHandler();
  };
  // Handler exceptions are logged and not passed on, so a failing handler cannot break the task or
  // notice thread that raised the event.
  try {
    if (AMainThread)
      CallInMainThread(call);
    else
      call();
  } catch (const std::exception &e) {
    FFLogWorker().Log(this, llError, FormatText("Error occurs %s event: %s", AName, e.what()));
  } catch (...) {
    FFLogWorker().Log(this, llError, FormatText("Error occurs %s event: unknown exception", AName));
  }
}

void TCustomEncoder::SetOnStart(TStartEvent AValue) {
  // OnStart and OnTerminate are guarded by FTerminateLock because StartTask, RaiseTerminate and
  // the notice threads copy them under that lock.
  TLock lock(FTerminateLock);
  FOnStart = std::move(AValue);
}

void TCustomEncoder::SetOnProgress(TEncProgressEvent AValue) { FOnProgress.Set(std::move(AValue)); }

void TCustomEncoder::SetOnTerminate(TTerminateEvent AValue) {
  TLock lock(FTerminateLock);
  FOnTerminate = std::move(AValue);
}

void TCustomEncoder::SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent AValue) {
  FOnBeforeFindStreamInfo.Set(std::move(AValue));
}

void TCustomEncoder::DoBeforeFindStreamInfo(TCustomFFmpeg *ATask, AVFormatContext *AFormatContext) {
  // The handler is copied into a local, so replacing it during the call does not affect this call.
  const TBeforeFindStreamInfoEvent handler = FOnBeforeFindStreamInfo.Get();
  if (handler)
    RaiseEvent("OnBeforeFindStreamInfo", FTriggerEventInMainThread, [&] { handler(ATask, AFormatContext); });
}

void TCustomEncoder::SetOnPreviewBitmap(TEncPreviewBitmapEvent AValue) { FOnPreviewBitmap.Set(std::move(AValue)); }

void TCustomEncoder::SetOnAudioInputHook(TEncAudioHookEvent AValue) { FOnInputAudioHook.Set(std::move(AValue)); }

void TCustomEncoder::SetOnAudioOutputHook(TEncAudioHookEvent AValue) { FOnOutputAudioHook.Set(std::move(AValue)); }

void TCustomEncoder::SetOnVideoInputHook(TEncVideoHookEvent AValue) { FOnInputVideoHook.Set(std::move(AValue)); }

void TCustomEncoder::SetOnVideoOutputHook(TEncVideoHookEvent AValue) { FOnOutputVideoHook.Set(std::move(AValue)); }

void TCustomEncoder::SetOnFrameInputHook(TEncFrameHookEvent AValue) { FOnInputFrameHook.Set(std::move(AValue)); }

void TCustomEncoder::SetOnFrameOutputHook(TEncFrameHookEvent AValue) { FOnOutputFrameHook.Set(std::move(AValue)); }

void TCustomEncoder::DoInputAudioHook(TCustomFFmpeg *ATask, int64_t APTS, AVFrame *AFrame, int32_t ASize,
                                      int32_t ASampleRate, int32_t AChannels, AVSampleFormat ASampleFormat) {
  // Audio hooks are called directly on the task's thread, not through RaiseEvent, so their
  // exceptions are not caught here.
  const TEncAudioHookEvent handler = FOnInputAudioHook.Get();
  if (handler)
    handler(this, GetTaskIndex(ATask), APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
}

void TCustomEncoder::DoOutputAudioHook(TCustomFFmpeg *ATask, int64_t APTS, AVFrame *AFrame, int32_t ASize,
                                       int32_t ASampleRate, int32_t AChannels, AVSampleFormat ASampleFormat) {
  const TEncAudioHookEvent handler = FOnOutputAudioHook.Get();
  if (handler)
    handler(this, GetTaskIndex(ATask), APTS, AFrame, ASize, ASampleRate, AChannels, ASampleFormat);
}

void TCustomEncoder::VideoHook(const TEncVideoHookEvent &AHandler, TCustomFFmpeg *ATask, TBitmap *ABitmap,
                               int32_t AFrameNumber, int64_t APTS, bool &AUpdate, bool &AStopHook) {
  // The bitmap stays locked while the handler runs; the handler's Update and StopHook flags are
  // copied back to the task through the reference parameters.
  if (!AHandler)
    return;
  THookInfo info{GetTaskIndex(ATask), ABitmap, AFrameNumber, APTS, AUpdate, AStopHook};
  {
    // what the handler raises reaches the task, which logs it and keeps the frame
    std::lock_guard canvas(*ABitmap);
    AHandler(this, &info);
  }
  AUpdate = info.Update;
  AStopHook = info.StopHook;
}

void TCustomEncoder::DoInputVideoHook(TCustomFFmpeg *ATask, TBitmap *ABitmap, int32_t AFrameNumber, int64_t APTS,
                                      bool &AUpdate, bool &AStopHook) {
  const TEncVideoHookEvent handler = FOnInputVideoHook.Get();
  VideoHook(handler, ATask, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

void TCustomEncoder::DoOutputVideoHook(TCustomFFmpeg *ATask, TBitmap *ABitmap, int32_t AFrameNumber, int64_t APTS,
                                       bool &AUpdate, bool &AStopHook) {
  const TEncVideoHookEvent handler = FOnOutputVideoHook.Get();
  VideoHook(handler, ATask, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
}

void TCustomEncoder::FrameHook(const TEncFrameHookEvent &AHandler, TCustomFFmpeg *ATask, TAVPicture *APicture,
                               AVPixelFormat APixFmt, int32_t AFrameNumber, int32_t AWidth, int32_t AHeight,
                               int64_t APTS) {
  // Unlike VideoHook, no lock is taken and nothing is passed back to the task.
  if (!AHandler)
    return;
  TFrameHookInfo info{GetTaskIndex(ATask), AFrameNumber, APicture, APixFmt, AWidth, AHeight, APTS};
  AHandler(this, &info);
}

void TCustomEncoder::DoInputFrameHook(TCustomFFmpeg *ATask, TAVPicture *APicture, AVPixelFormat APixFmt,
                                      int32_t AFrameNumber, int32_t AWidth, int32_t AHeight, int64_t APTS) {
  const TEncFrameHookEvent handler = FOnInputFrameHook.Get();
  FrameHook(handler, ATask, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
}

void TCustomEncoder::DoOutputFrameHook(TCustomFFmpeg *ATask, TAVPicture *APicture, AVPixelFormat APixFmt,
                                       int32_t AFrameNumber, int32_t AWidth, int32_t AHeight, int64_t APTS) {
  const TEncFrameHookEvent handler = FOnOutputFrameHook.Get();
  FrameHook(handler, ATask, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
}

void TCustomEncoder::DoPreviewBitmap(TCustomFFmpeg *ATask, TBitmap *ABitmap, int32_t AFrameNumber, int64_t APTS) {
  const TEncPreviewBitmapEvent handler = FOnPreviewBitmap.Get();
  if (!handler)
    return;
  const TPreviewInfo info{GetTaskIndex(ATask), ABitmap, AFrameNumber, APTS};
  // The info lives on this stack frame, so a handler must copy what it keeps beyond the call.
  RaiseEvent("OnPreviewBitmap", FTriggerEventInMainThread, [&] { handler(this, info); });
}

void TCustomEncoder::DoProgress(TCustomFFmpeg *ATask, int32_t AFileIndex, int32_t AFrameNumber, int32_t AFPS,
                                float AQuality, float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration,
                                int64_t ATotalDuration) {
  // A stop that reached the task while it was starting (and was reset by the start) is
  // applied again here, on the task's own thread.
  if (FStopRequested && !ATask->FBroken)
    ATask->Stop(false);
  // The stop check runs even without a progress handler, before the handler test.
  const TEncProgressEvent handler = FOnProgress.Get();
  if (!handler)
    return;
  TProgressInfo info{GetTaskIndex(ATask), AFileIndex,   AFrameNumber,     AFPS,          AQuality,
                     ABitRate,            ACurrentSize, ACurrentDuration, ATotalDuration};
  RaiseEvent("OnProgress", FTriggerEventInMainThread, [&] { handler(this, &info); });
}

void TCustomEncoder::DoTaskTerminate(TCustomFFmpeg *ATask) {
  // The info is read before any lock, while the task still exists; its index comes from the list.
  const TTerminateInfo info{GetTaskIndex(ATask), ATask->Finished(), ATask->FatalException(), ATask->FatalMessage(),
                            ATask->FatalError()};
  bool direct, notice, allDone = false, finalDirect = false;
  int next = -1;
  {
    TLock lock(FTerminateLock);
    // Direct means a one-after-another run on the thread that started it: OnTerminate is raised
    // inline. Otherwise a notice thread is counted only if there is a handler or tasks are
    // auto-released.
    direct = FWorking && !FThreadMode && std::this_thread::get_id() == FStartThread;
    notice = !direct && (FOnTerminate || FAutoReleaseTask);
    if (notice) {
      // Counted before the lock is left, so a final notice decided meanwhile waits for it.
      TLock noticeLock(FNoticeLock);
      FTaskNotices++;
      FNoticeThreads++;
    }
    // Start and Stop wait on this count reaching FTaskTotal.
    FCompleteTasks++;
    FCompleteCond.notify_all();
    // In thread mode the ending task hands its slot to the next pending task, which starts outside
    // the lock below.
    if (FThreadMode && FPendingTasks > 0)
      next = TakeNextTask();
    // A one-after-another run ends in Start, on the thread that runs it.
    if (next < 0 && FPendingTasks < 1 && FCompleteTasks >= FTaskTotal && !FTerminated && FThreadMode) {
      FTerminated = true;
      allDone = true;
      finalDirect = FinishRun(direct);
    }
  }
  const std::shared_ptr<std::atomic<bool>> alive = FAlive;
  if (direct) {
    RaiseTerminate(info);
    // the handler destroyed the component
    if (!*alive)
      return;
  } else if (notice)
    StartNoticeThread(info, false);
  // The next task starts only after this task's notice thread was launched.
  if (next >= 0)
    StartTask(next);
  if (allDone)
    AllTasksDone(finalDirect);
}

// Callers hold FTerminateLock, so the lock order is FTerminateLock then FNoticeLock, as in
// DoTaskTerminate. True means give the final notice on this thread, possible only when direct and
// no task notice is pending; otherwise a notice thread is counted and AllTasksDone starts it.
bool TCustomEncoder::FinishRun(bool ADirect) {
  TLock lock(FNoticeLock);
  if (ADirect && FTaskNotices == 0)
    return true;
  FNoticeThreads++;
  return false;
}

void TCustomEncoder::RaiseTerminate(const TTerminateInfo &AInfo) {
  TTerminateEvent handler;
  {
    TLock lock(FTerminateLock);
    handler = FOnTerminate;
  }
  if (handler)
    RaiseEvent("OnTerminate", false, [&] { handler(this, AInfo); });
}

void TCustomEncoder::AllTasksDone(bool ADirect) {
  // The final notice carries task index -1, a finished state and no error.
  const TTerminateInfo info{-1, true, false, "", 0};
  if (ADirect)
    RaiseTerminate(info);
  else
    StartNoticeThread(info, true);
}

void TCustomEncoder::StartNoticeThread(const TTerminateInfo &AInfo, bool AFinal) {
  // The thread is counted in FNoticeThreads (and, for a task, FTaskNotices) by the caller;
  // the component is not destroyed before the count is back to 0, except by this
  // notice's own handler.
  auto notice = [this, AInfo, AFinal, alive = FAlive] {
    if (AFinal) {
      TLock lock(FNoticeLock);
      // The final notice waits until every task notice has been given, unless Shutdown releases it
      // early.
      FNoticeCond.wait(lock, [&]() REQUIRES(FNoticeLock) { return FTaskNotices == 0 || FShuttingDown; });
    }
    TTerminateEvent handler;
    {
      TLock lock(FTerminateLock);
      handler = FOnTerminate;
    }
    if (handler)
      RaiseEvent("OnTerminate", FTriggerEventInMainThread, [&] {
        // GNoticeOf marks this component while its handler runs, so destroying it from the handler
        // does not wait for this thread; the previous value is restored afterwards.
        const void *saved = GNoticeOf;
        GNoticeOf = this;
        struct TRestore {
          const void *Saved;
          ~TRestore() { GNoticeOf = Saved; }
        } restore{saved};
        handler(this, AInfo);
      });
    // The handler destroyed the component: nothing here touches its members any more.
    if (!*alive)
      return;
    // Auto release applies to task notices only; the final notice's index is -1.
    if (!AFinal && FAutoReleaseTask && AInfo.TaskIndex >= 0)
      FreeTask(FFFmpegList->Release(AInfo.TaskIndex));
    // The counts go down and waiters are woken: Start, Shutdown, WaitForNoticeThreads and a final
    // notice waiting for task notices.
    TLock lock(FNoticeLock);
    if (!AFinal)
      FTaskNotices--;
    FNoticeThreads--;
    FNoticeCond.notify_all();
  };
  try {
    // The detached thread owns copies of the info and of FAlive.
    std::thread(notice).detach();
  } catch (const std::system_error &) {
    // No thread to be had: the notice is given here, so that the run still ends.
    notice();
  }
}

void TCustomEncoder::WaitFor(TMutex &ALock, TMainThreadCondition &ACond, const std::function<bool()> &ADone) {
  WaitServingMainThread(ALock, ACond, ADone);
}

void TCustomEncoder::WaitForNoticeThreads() {
  // Returns once no notice thread, task or final, is counted.
  WaitFor(FNoticeLock, FNoticeCond, [&]() REQUIRES(FNoticeLock) { return FNoticeThreads == 0; });
}

// ---- Filter commands ----

bool TCustomEncoder::SendFilterCommand(int ATaskIndex, const std::string &ATarget, const std::string &ACmd,
                                       const std::string &AArg, int32_t AFlags) {
  // An invalid index or a task failure stores its message in FLastErrMsg and returns false;
  // success leaves the message unchanged.
  TFFmpeg *task = FFFmpegList->Get(ATaskIndex);
  std::string error;
  if (!task)
    error = FormatText("Invalid task index %d.", ATaskIndex);
  else if (!task->SendFilterCommand(ATarget, ACmd, AArg, AFlags))
    error = task->LastErrMsg();
  else
    return true;
  TLock lock(FErrLock);
  FLastErrMsg = error;
  return false;
}

bool TCustomEncoder::QueueFilterCommand(int ATaskIndex, const std::string &ATarget, const std::string &ACmd,
                                        const std::string &AArg, int32_t AFlags, double APts) {
  // Same error handling as SendFilterCommand, with the command queued for the time APts.
  TFFmpeg *task = FFFmpegList->Get(ATaskIndex);
  std::string error;
  if (!task)
    error = FormatText("Invalid task index %d.", ATaskIndex);
  else if (!task->QueueFilterCommand(ATarget, ACmd, AArg, AFlags, APts))
    error = task->LastErrMsg();
  else
    return true;
  TLock lock(FErrLock);
  FLastErrMsg = error;
  return false;
}

// ---- Indexed properties ----

int TCustomEncoder::InputCount(int ATaskIndex) const {
  const TFFmpeg *task = FFmpegs(ATaskIndex);
  // -1 means an invalid task index, as opposed to 0 files.
  return task ? task->FileCount(false) : -1;
}

int TCustomEncoder::OutputCount(int ATaskIndex) const {
  const TFFmpeg *task = FFmpegs(ATaskIndex);
  return task ? task->FileCount(true) : -1;
}

AVFormatContext *TCustomEncoder::InputFiles(int ATaskIndex, int AFileIndex) const {
  const TFFmpeg *task = FFmpegs(ATaskIndex);
  return task ? task->GetInputFile(AFileIndex) : nullptr;
}

TRIRovider *TCustomEncoder::Decoders(int ATaskIndex, int AFileIndex) const {
  TFFmpeg *task = FFmpegs(ATaskIndex);
  // The file index is checked against the input count first, so, unlike GetDecoder, no decoder is
  // created beyond the task's inputs.
  return task && AFileIndex >= 0 && AFileIndex < int(task->Finput_files.size()) ? task->GetDecoder(AFileIndex)
                                                                                 : nullptr;
}

AVFormatContext *TCustomEncoder::OutputFiles(int ATaskIndex, int AFileIndex) const {
  const TFFmpeg *task = FFmpegs(ATaskIndex);
  return task ? task->GetOutputFile(AFileIndex) : nullptr;
}

std::string TCustomEncoder::InputFilenames(int ATaskIndex, int AFileIndex) const {
  const TFFmpeg *task = FFmpegs(ATaskIndex);
  return task ? task->FileUrl(false, AFileIndex) : "";
}

std::string TCustomEncoder::OutputFilenames(int ATaskIndex, int AFileIndex) const {
  const TFFmpeg *task = FFmpegs(ATaskIndex);
  return task ? task->FileUrl(true, AFileIndex) : "";
}

// ---- Settings applied to every task ----

TPostHooks TCustomEncoder::WantedPostHooks() const {
  // E.g. both previews on gives phPreview | phBitmap, neither gives 0.
  return (FPreviewVideo ? TPostHooks(phPreview) : 0) | (FPreviewBitmap ? TPostHooks(phBitmap) : 0);
}

bool TCustomEncoder::LoadPreviewLibrary() {
  // The library is loaded only if not already loaded; a failure is both logged and stored in
  // FLastErrMsg.
  if (FFLoader().Loaded(SDL2) || FFLoader().Load(SDL2))
    return true;
  const std::string message = FFLoader().LastErrMsg();
  FFLogWorker().Log(this, llError, message);
  TLock lock(FErrLock);
  FLastErrMsg = message;
  return false;
}

void TCustomEncoder::SetPreviewAudio(bool AValue) {
  // When the library cannot be loaded, the call returns and the old value stays; turning the
  // preview off never loads anything.
  if (AValue && !LoadPreviewLibrary())
    return;
  FPreviewAudio = AValue;
  FFFmpegList->ForEach([&](int, TFFmpeg &ATask) { ATask.SetPreviewAudio(AValue); });
}

void TCustomEncoder::SetPreviewVideo(bool AValue) {
  if (AValue && !LoadPreviewLibrary())
    return;
  FPreviewVideo = AValue;
  // The hook set is rebuilt from both preview flags and applied to every task in the list.
  const TPostHooks hooks = WantedPostHooks();
  FFFmpegList->ForEach([&](int, TFFmpeg &ATask) { ATask.SetPostHooks(hooks); });
}

void TCustomEncoder::SetPreviewBitmap(bool AValue) {
  FPreviewBitmap = AValue;
  const TPostHooks hooks = WantedPostHooks();
  FFFmpegList->ForEach([&](int, TFFmpeg &ATask) { ATask.SetPostHooks(hooks); });
}

void TCustomEncoder::SetPreviewInterval(int AValue) {
  // Existing tasks get the clamped value now; tasks added later get it in AddTask.
  FPreviewInterval = ClampInterval(AValue);
  const int64_t us = int64_t(FPreviewInterval) * 1000;
  FFFmpegList->ForEach([&](int, TFFmpeg &ATask) { ATask.FPreviewInterval = us; });
}

void TCustomEncoder::SetProgressInterval(int AValue) {
  FProgressInterval = ClampInterval(AValue);
  const int64_t us = int64_t(FProgressInterval) * 1000;
  FFFmpegList->ForEach([&](int, TFFmpeg &ATask) { ATask.SetStatsPeriod(us); });
}

bool TCustomEncoder::FrameRateEmulation() const {
  bool on = false;
  // True when any task has it on; with no tasks, false.
  FFFmpegList->ForEach([&](int, TFFmpeg &ATask) { on = on || ATask.Frate_emu_on_the_fly != 0; });
  return on;
}

void TCustomEncoder::SetFrameRateEmulation(bool AValue) {
  FFFmpegList->ForEach([&](int, TFFmpeg &ATask) { ATask.SetRateEmuOnTheFly(AValue); });
}

void TCustomEncoder::SetReadTimeout(int AValue) {
  // The base value, used by AddTask for new tasks, is set first, then every existing task gets the
  // same value.
  TFFBaseComponent::SetReadTimeout(AValue);
  FFFmpegList->ForEach([&](int, TFFmpeg &ATask) { ATask.FReadTimeout = AValue; });
}

void TCustomEncoder::SetWriteTimeout(int AValue) {
  TFFBaseComponent::SetWriteTimeout(AValue);
  FFFmpegList->ForEach([&](int, TFFmpeg &ATask) { ATask.FWriteTimeout = AValue; });
}
