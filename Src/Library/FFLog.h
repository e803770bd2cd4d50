// Process-wide log worker and the logger component. The worker is the libraries' log
// callback and takes the pack's own lines; any thread may log. Finished lines go through
// a ring to the log thread, which appends them to the log file and raises OnLog (on the
// main thread through CallInMainThread when TriggerEventInMainThread is set); in
// synchronous mode the producing thread delivers its own lines. The worker owns its
// queues, the held last line, the log file and the log thread; no lock is held while a
// line is written or OnLog runs. When the log thread falls behind, the ring drops its
// oldest lines rather than block a producer, and a warning line reports how many were
// dropped and when. Lock order: FSettingsLock, then FFileLock; FCallbackLock, then the
// output ring's lock.
#pragma once

#include "FFBaseComponent.h"
#include "FFUtils.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Library level = 8 * ordinal - 8 (llQuiet = AV_LOG_QUIET ... llTrace = AV_LOG_TRACE).
enum TLogLevel { llQuiet, llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug, llTrace };

// ltAVLog: the line came through the libraries' callback, its reporter is a library
// context; ltLogger: logged directly, its reporter is a program object or null.
enum TLogType { ltAVLog, ltLogger };

// OnLog handler. Sender is the reporting object of a directly logged line (null for
// Log(ALogMsg)) or the worker for a library line; for asynchronous lines it may no
// longer exist, so handlers use it for identity only. ATaskIndex is the index of the
// task whose thread made the line (SetThreadLogTask), -1 for a line made outside any
// task; it lets an application tell concurrent tasks' lines apart.
using TLogEvent = std::function<void(TObject *Sender, uint32_t AThreadID, int32_t ATaskIndex, TLogLevel ALogLevel,
                                     const std::string &ALogMsg)>;

// Shows an error of the log machinery (a log file that cannot be written, an OnLog
// handler that raised). Called with no lock held, on the thread that met the error.
using TLogErrorNotice = std::function<void(const std::string &ATitle, const std::string &AText)>;

// Replaces the error notice; an empty one restores the default, which writes
// "<title>: <text>" to stderr. The programs set a dialog here.
void SetLogErrorNotice(TLogErrorNotice ANotice);

// A capture of the library lines of one thread: while set, every av_log call on that
// thread is first offered to it (before level filtering); a true result means it took
// the line, which the worker then ignores. Null ends the capture of the calling thread.
using TLogCaptureProc = bool (*)(void *APtr, int ALevel, const char *AFormat, va_list AArgs);
void SetThreadLogCapture(TLogCaptureProc ACapture);

// A process-wide second receiver of every library line (the engine's report file): while
// set, each av_log call is also handed to it first, on the calling thread, before level
// filtering and any capture, with no lock of the worker held. Null removes it.
using TLogSinkProc = void (*)(void *APtr, int ALevel, const char *AFormat, va_list AArgs);
void SetLogReportSink(TLogSinkProc ASink);

// The task index that the current thread's lines carry (-1: outside any task). The
// engine sets it on a task's run thread and on each of its scheduler threads; each line
// takes the index when it is started, so a line delivered later keeps its task.
void SetThreadLogTask(int ATaskIndex);
int ThreadLogTask();

// The level (library scale: AV_LOG_QUIET ... AV_LOG_TRACE) that filters the current
// thread's lines in place of the worker's LogLevel; ThreadLogLevelUnset gives the
// thread back to LogLevel. The engine sets a task's own level (its -loglevel) on the
// task's threads, so that one task's level never changes what another task shows.
constexpr int ThreadLogLevelUnset = -1000;
void SetThreadLogLevel(int ALibraryLevel);
int ThreadLogLevel();

// Tags the current thread's lines with a task index and filters them by a level (as the
// two setters above) while it lives, then gives the thread back what it had.
class TThreadLogScope {
public:
  TThreadLogScope(int ATaskIndex, int ALibraryLevel);
  ~TThreadLogScope();
  TThreadLogScope(const TThreadLogScope &) = delete;
  TThreadLogScope &operator=(const TThreadLogScope &) = delete;

private:
  int FSavedIndex, FSavedLevel;
};

// Sets, for the current thread only, whether its lines are delivered synchronously,
// overriding the worker's Synchronous property until the guard ends (guards nest).
class TLogSyncOverride {
public:
  explicit TLogSyncOverride(bool ASynchronous);
  ~TLogSyncOverride();
  TLogSyncOverride(const TLogSyncOverride &) = delete;
  TLogSyncOverride &operator=(const TLogSyncOverride &) = delete;

private:
  int8_t FSaved;
};

struct TLogItem;
class TLogQueue;
struct TLogFile;
struct TDropReport;

class TFFLogWorker : public TObject {
public:
  // Throws std::runtime_error "Allow creating only one instance of TFFLogWorker." when
  // a worker exists; FFLogWorker() holds the process's one.
  TFFLogWorker();
  // Clears OnLog, closes the log file, stops the log thread (lines still queued are
  // dropped) and allows a new instance.
  ~TFFLogWorker() override;
  TFFLogWorker(const TFFLogWorker &) = delete;
  TFFLogWorker &operator=(const TFFLogWorker &) = delete;

  std::string ClassName() const override { return "TFFLogWorker"; }

  // Installs the worker as the libraries' log callback and passes LogFlags and the level
  // to them. Called by the loader when avutil is bound.
  void InstallAVLogCallback();
  // Truncates the open log file, or deletes LogFile when it is not open.
  void ClearLogFile();
  // Emits the held last line when repeats of it were folded, then forgets it.
  void FlushRepeats();

  // A line without prefix and without level filter.
  void Log(const std::string &ALogMsg);
  void Log(TObject *Sender, TLogLevel ALogLevel, const std::string &ALogMsg);
  // printf-style; needs at least one argument so that a plain text is never a format.
  template <class... TArgs>
    requires(sizeof...(TArgs) > 0)
  void Log(TObject *Sender, TLogLevel ALogLevel, const char *AFormat, TArgs... AArgs) {
    if (Accepts(ALogLevel))
      Log(Sender, ALogLevel, ::FormatText(AFormat, AArgs...));
  }

  // Waits until every queued line has been delivered, up to ATimeoutMs; on the main
  // thread it serves main-thread calls meanwhile. False on time-out, and at once in a
  // handler run by the log thread.
  bool WaitForDelivery(int ATimeoutMs);

  bool Active() const { return FActive; }
  void SetActive(bool AValue);
  std::string LogFile() const;
  void SetLogFile(const std::string &AValue);
  int LogFlags() const { return FLogFlags; }
  void SetLogFlags(int AValue);
  TLogLevel LogLevel() const;
  void SetLogLevel(TLogLevel AValue);
  bool LogToFile() const { return FLogToFile; }
  void SetLogToFile(bool AValue);
  bool LogWithLevel() const;
  void SetLogWithLevel(bool AValue);
  bool LogWithThreadID() const { return FLogWithThreadID; }
  void SetLogWithThreadID(bool AValue) { FLogWithThreadID = AValue; }
  bool LogWithTime() const { return FLogWithTime; }
  void SetLogWithTime(bool AValue) { FLogWithTime = AValue; }
  // "[#n] " before the level name for lines made on task n's threads, in the line that
  // the log file and OnLog receive (off by default; lines outside any task never get it).
  bool LogWithTaskIndex() const { return FLogWithTaskIndex; }
  void SetLogWithTaskIndex(bool AValue) { FLogWithTaskIndex = AValue; }
  // Process-wide default; a thread's TLogSyncOverride takes precedence for that thread.
  bool Synchronous() const { return FSynchronous; }
  void SetSynchronous(bool AValue) { FSynchronous = AValue; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool AValue) { FTriggerEventInMainThread = AValue; }
  TLogEvent OnLog() const;
  void SetOnLog(TLogEvent AValue);

  // OnLog as installed, with the number of deliveries running it. Replacing or clearing
  // a handler waits until no other thread runs the old one, and a call queued for the
  // main thread skips a handler that is no longer installed, so no handler runs after
  // it was replaced. The logger component compares handlers to clear only its own.
  struct TLogHandler {
    explicit TLogHandler(TLogEvent AEvent) : Event(std::move(AEvent)) {}
    const TLogEvent Event;
    std::atomic<int> Calls{0};
    // Set once the handler was replaced: a delivery that ends a call then wakes the
    // replacing thread, which waits for the calls to end.
    std::atomic<bool> Replaced{false};
  };
  using THandler = std::shared_ptr<TLogHandler>;
  void SetOnLogHandler(THandler AHandler);
  // Clears OnLog when it is still AHandler.
  void ReleaseOnLogHandler(const THandler &AHandler);

private:
  static void AVLogCallback(void *APtr, int ALevel, const char *AFormat, va_list AArgs);
  // The level lines of the calling thread are filtered by (library scale).
  int EffectiveLevel() const;
  bool Accepts(TLogLevel ALogLevel) const { return !FSkip && EffectiveLevel() >= 8 * int(ALogLevel) - 8; }
  void UpdateSkip() REQUIRES(FSettingsLock);
  void ReplaceHandler(THandler AHandler);
  void ResetLogFile() REQUIRES(FSettingsLock);
  void LibraryLine(void *APtr, int ALevel, const char *AFormat, va_list AArgs);
  void PushForOutput(TLogItem &&AItem);
  void PushAsync(TLogItem &&AItem);
  void DeliverReporting(TLogItem &AItem);
  void Deliver(TLogItem &AItem);
  void WriteToFile(const std::string &ALine);
  void DeliverDropNotice(const TDropReport &ADropped);
  void LogThreadRun();

  std::atomic<bool> FActive{true};
  std::atomic<bool> FLogToFile{false};
  std::atomic<bool> FLogWithTime{true};
  std::atomic<bool> FLogWithThreadID{true};
  std::atomic<bool> FLogWithTaskIndex{false};
  std::atomic<bool> FSynchronous{false};
  std::atomic<bool> FTriggerEventInMainThread{true};
  std::atomic<int> FLogFlags{3};
  std::atomic<int> FLevel{32};
  std::atomic<bool> FSkip{true};

  // FSettingsLock guards FLogFile and FOnLog, and serialises the setters and ClearLogFile.
  mutable TMutex FSettingsLock ACQUIRED_BEFORE(FFileLock);
  std::string FLogFile GUARDED_BY(FSettingsLock);
  THandler FOnLog GUARDED_BY(FSettingsLock);
  // A call of a replaced handler ended (notified under FSettingsLock).
  TMainThreadCondition FHandlerCallEnded;

  // FFileLock (taken after FSettingsLock when both are needed) guards the open file,
  // the path it is opened from and the file generation (counted up when a setter closes
  // the file). It is held only to read or swap them, never across a disk operation: a
  // writer keeps its own reference to the file while it writes, so setters and other
  // producers never wait for a slow disk.
  TMutex FFileLock;
  std::string FFilePath GUARDED_BY(FFileLock);
  uint64_t FFileGeneration GUARDED_BY(FFileLock) = 0;
  std::shared_ptr<TLogFile> FFile GUARDED_BY(FFileLock);

  // The pending queue of unfinished lines has its own lock; FCallbackLock guards the held
  // last line.
  const std::unique_ptr<TLogQueue> FPending;
  TMutex FCallbackLock;
  std::unique_ptr<TLogItem> FHeld GUARDED_BY(FCallbackLock);

  // The output queue has its own lock; the log thread is started once, on the first
  // asynchronous line, and joined by the destructor.
  std::unique_ptr<TLogQueue> FOutput;
  std::once_flag FThreadStarted;
  std::thread FLogThread;
};

// The process-wide worker, created on first use and destroyed at exit.
TFFLogWorker &FFLogWorker();

// The logger component: one per process; its properties and OnLog are the worker's.
class TROVuvevu : public TFFBaseComponent {
public:
  // Throws std::runtime_error "Allow creating only one instance of TROVuvevu." when one exists.
  TROVuvevu();
  // Clears the worker's OnLog when it is still the handler this component set.
  ~TROVuvevu() override;

  std::string ClassName() const override { return "TROVuvevu"; }

  void ClearLogFile() { FFLogWorker().ClearLogFile(); }
  void Log(TObject *Sender, TLogLevel ALogLevel, const std::string &ALogMsg) {
    FFLogWorker().Log(Sender, ALogLevel, ALogMsg);
  }
  template <class... TArgs>
    requires(sizeof...(TArgs) > 0)
  void Log(TObject *Sender, TLogLevel ALogLevel, const char *AFormat, TArgs... AArgs) {
    FFLogWorker().Log(Sender, ALogLevel, AFormat, AArgs...);
  }

  bool Active() const { return FFLogWorker().Active(); }
  void SetActive(bool AValue) { FFLogWorker().SetActive(AValue); }
  std::string LogFile() const { return FFLogWorker().LogFile(); }
  void SetLogFile(const std::string &AValue) { FFLogWorker().SetLogFile(AValue); }
  int LogFlags() const { return FFLogWorker().LogFlags(); }
  void SetLogFlags(int AValue) { FFLogWorker().SetLogFlags(AValue); }
  TLogLevel LogLevel() const { return FFLogWorker().LogLevel(); }
  void SetLogLevel(TLogLevel AValue) { FFLogWorker().SetLogLevel(AValue); }
  bool LogToFile() const { return FFLogWorker().LogToFile(); }
  void SetLogToFile(bool AValue) { FFLogWorker().SetLogToFile(AValue); }
  bool LogWithLevel() const { return FFLogWorker().LogWithLevel(); }
  void SetLogWithLevel(bool AValue) { FFLogWorker().SetLogWithLevel(AValue); }
  bool LogWithThreadID() const { return FFLogWorker().LogWithThreadID(); }
  void SetLogWithThreadID(bool AValue) { FFLogWorker().SetLogWithThreadID(AValue); }
  bool LogWithTime() const { return FFLogWorker().LogWithTime(); }
  void SetLogWithTime(bool AValue) { FFLogWorker().SetLogWithTime(AValue); }
  bool LogWithTaskIndex() const { return FFLogWorker().LogWithTaskIndex(); }
  void SetLogWithTaskIndex(bool AValue) { FFLogWorker().SetLogWithTaskIndex(AValue); }
  bool Synchronous() const { return FFLogWorker().Synchronous(); }
  void SetSynchronous(bool AValue) { FFLogWorker().SetSynchronous(AValue); }
  bool TriggerEventInMainThread() const { return FFLogWorker().TriggerEventInMainThread(); }
  void SetTriggerEventInMainThread(bool AValue) { FFLogWorker().SetTriggerEventInMainThread(AValue); }
  TLogEvent OnLog() const { return FFLogWorker().OnLog(); }
  void SetOnLog(TLogEvent AValue);

private:
  TFFLogWorker::THandler FOnLog;
};
