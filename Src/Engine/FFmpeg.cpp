/*
 * Drives one conversion task built on the FFmpeg libraries. ParseOptions splits a command line,
 * allocates the scheduler and builds input files, output files and filter graphs through it.
 * StartConvert then runs RunTask either on the caller's thread or on a detached thread; there
 * TranscodeLoop opens the outputs, starts the scheduler, polls it while reporting progress, stops
 * it and writes trailers. Pause, Resume, Step and Stop steer a running task through FSuspended,
 * FStep, FBroken and the scheduler's paused state, always taking FSchLock before FControlLock.
 * Decoded and encoded frames pass through user hooks, a bitmap or window preview tap, and an audio
 * preview player fed from a ring buffer, while Cleanup frees everything with the scheduler first.
 */
#include "FFmpeg.h"

#include "AVFilterStubs.h"
#include "FFLoad.h"
#include "FFLog.h"
#include "FFmpegDec.h"
#include "FFmpegDemux.h"
#include "FFmpegFilter.h"
#include "FFmpegMux.h"
#include "FFmpegMuxInit.h"
#include "OptCommon.h"

#include <cinttypes>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// Appended after the error text when TranscodeLoop ends with a negative code, in the fatal message
// that RunTask records.
const char *const SeeLogText =
    "Please check error log message(reported by ROVuvevu) to find out more detail information.";

// Kernel thread id narrowed to 32 bits; StartConvert stores it in FThreadID and OnTaskThread
// compares against it to tell calls made from the run itself.
uint32_t CurrentThreadID() { return uint32_t(gettid()); }

// "task2" for the run of task 2 in its list ("task" outside any list), with ARole after it.
std::string TaskThreadName(int32_t AIndex, const char *ARole) {
  return (AIndex >= 0 ? FormatText("task%d", AIndex) : std::string("task")) + ARole;
}


// True when the operation stamped at ALastStamp has run longer than ATimeoutMs. A cancel
// (stamp 0) has always expired, whatever the clock reads.
bool Expired(int64_t ALastStamp, int32_t ATimeoutMs) {
  return ALastStamp == 0 || ff::av_gettime_relative() - ALastStamp > int64_t(ATimeoutMs) * 1000;
}

// Free callback of the buffer that owns a TFrameData. av_buffer_create installs it, and it runs
// when the last reference goes: it releases the encoder parameters the record may carry, then the
// record itself.
void FreeFrameData(void *, uint8_t *AData) {
  auto *fd = reinterpret_cast<TFrameData *>(AData);
  ff::avcodec_parameters_free(&fd->par_enc);
  ff::av_free(fd);
}

} // namespace

// ---- I/O interruption ----

TBaseFFmpeg::TBaseFFmpeg()
    : FReadCallback{&TBaseFFmpeg::ReadInterruptCallback, this},
      FWriteCallback{&TBaseFFmpeg::WriteInterruptCallback, this} {}

// Interrupt callback for reading: a nonzero return makes a blocking library read or open give up.
// FBroken, set by Stop, interrupts at once; otherwise FLastRead is the start stamp of the current
// operation. Example: a stamp taken 6 s ago with FReadTimeout 5000 gives 6,000,000 > 5,000,000 µs,
// so it returns 1.
int TBaseFFmpeg::ReadInterruptCallback(void *AOpaque) {
  auto *task = static_cast<TBaseFFmpeg *>(AOpaque);
  if (task->FBroken) {
    FFLogWorker().Log(task, llInfo, "reading broken");
    return 1;
  }
  int64_t last = task->FLastRead;
  int32_t timeout = task->FReadTimeout;
  // A stamp of INT64_MAX never interrupts. With a timeout below 1, even a cancel stamp of 0 does
  // not interrupt; only FBroken does.
  if (last == INT64_MAX || timeout < 1 || !Expired(last, timeout))
    return 0;
  // A stamp of 0 is a cancel and any other stamp a timeout; the log line tells which.
  FFLogWorker().Log(task, llInfo, last != 0 ? "connecting/reading timeout" : "connecting/reading canceled");
  return 1;
}

// Writing counterpart. FBroken is not tested here, so a stopped task's writes are cut only through
// FLastWrite, by a timeout or a cancel stamp of 0.
int TBaseFFmpeg::WriteInterruptCallback(void *AOpaque) {
  auto *task = static_cast<TBaseFFmpeg *>(AOpaque);
  int64_t last = task->FLastWrite;
  int32_t timeout = task->FWriteTimeout;
  if (last == INT64_MAX || timeout <= 0 || !Expired(last, timeout))
    return 0;
  FFLogWorker().Log(task, llInfo, last != 0 ? "connecting/writing timeout" : "connecting/writing canceled");
  return 1;
}

// ---- Side records ----

int EnsureFrameData(AVBufferRef **ARef, bool AWritable) {
  // Makes *ARef point to a TFrameData the caller may use. An existing ref is kept when only
  // reading is wanted, or when it is already writable, meaning it has a sole owner. Otherwise a
  // new zeroed record is made: it copies the old one with a deep copy of par_enc, or, when there
  // is none, gets the unknown markers. Returns 0 or AVERROR(ENOMEM), and *ARef stays unchanged on
  // failure.
  AVBufferRef *src = *ARef;
  if (src && (!AWritable || ff::av_buffer_is_writable(src)))
    return 0;
  auto *fd = static_cast<TFrameData *>(ff::av_mallocz(sizeof(TFrameData)));
  if (!fd)
    return AVERROR(ENOMEM);
  AVBufferRef *dst = ff::av_buffer_create(reinterpret_cast<uint8_t *>(fd), sizeof(*fd), FreeFrameData, nullptr, 0);
  if (!dst) {
    ff::av_free(fd);
    return AVERROR(ENOMEM);
  }
  if (src) {
    const auto *fdSrc = reinterpret_cast<const TFrameData *>(src->data);
    *fd = *fdSrc;
    fd->par_enc = nullptr;
    if (fdSrc->par_enc) {
      fd->par_enc = ff::avcodec_parameters_alloc();
      if (!fd->par_enc || ff::avcodec_parameters_copy(fd->par_enc, fdSrc->par_enc) < 0) {
        // Unreffing dst frees fd through FreeFrameData, together with a par_enc that was allocated
        // but failed to copy.
        ff::av_buffer_unref(&dst);
        return AVERROR(ENOMEM);
      }
    }
    // Only the caller's reference to the shared record is dropped; other holders keep theirs.
    ff::av_buffer_unref(ARef);
  } else {
    // A fresh record marks the frame number, pts, every wallclock stamp and the dts estimate as
    // unknown; every other field stays zero from av_mallocz.
    fd->dec_frame_num = UINT64_MAX;
    fd->dec_pts = AV_NOPTS_VALUE;
    for (int64_t &stamp : fd->wallclock)
      stamp = AV_NOPTS_VALUE;
    fd->dts_est = AV_NOPTS_VALUE;
  }
  *ARef = dst;
  return 0;
}

// Returns the frame's own record, cloned first if it is shared, or nullptr when allocation fails.
TFrameData *FrameDataWritable(AVFrame *AFrame) {
  return EnsureFrameData(&AFrame->opaque_ref, true) < 0 ? nullptr
                                                         : reinterpret_cast<TFrameData *>(AFrame->opaque_ref->data);
}

// Makes a record only when the frame has none, so a shared record is returned as it is, for
// reading.
const TFrameData *FrameDataReadOnly(AVFrame *AFrame) {
  return EnsureFrameData(&AFrame->opaque_ref, false) < 0
             ? nullptr
             : reinterpret_cast<const TFrameData *>(AFrame->opaque_ref->data);
}

// Packet counterpart of FrameDataWritable, with the same clone-when-shared rule.
TFrameData *PacketDataWritable(AVPacket *APacket) {
  return EnsureFrameData(&APacket->opaque_ref, true) < 0 ? nullptr
                                                          : reinterpret_cast<TFrameData *>(APacket->opaque_ref->data);
}

// Checks each key of AOpts that no codec consumed, meaning it is not present in AUsed. Keys
// unknown to the codec class, or also known to the format class, are skipped. A codec option
// lacking the decoding or encoding flag asked for fails with EINVAL at the first such key; the
// others only draw a warning. Returns 0 otherwise.
int CheckCodecOptionsUsed(const AVDictionary *AOpts, const AVDictionary *AUsed, void *ALogCtx, bool ADecode) {
  const AVClass *codecClass = ff::avcodec_get_class();
  const AVClass *formatClass = ff::avformat_get_class();
  const int flag = ADecode ? AV_OPT_FLAG_DECODING_PARAM : AV_OPT_FLAG_ENCODING_PARAM;
  const AVDictionaryEntry *e = nullptr;
  while ((e = ff::av_dict_iterate(AOpts, e))) {
    if (ff::av_dict_get(AUsed, e->key, nullptr, 0))
      continue;
    std::string key(e->key);
    // Everything from the first colon is cut before the lookup, so "b:v" is looked up as "b"; the
    // messages still show the full key.
    if (size_t colon = key.find(':'); colon != std::string::npos)
      key.resize(colon);
    const AVOption *option =
        ff::av_opt_find(&codecClass, key.c_str(), nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    const AVOption *formatOption =
        ff::av_opt_find(&formatClass, key.c_str(), nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    // Options unknown to codecs, and those the container layer also accepts, are left alone here.
    if (!option || formatOption)
      continue;
    if (!(option->flags & flag)) {
      ff::av_log(ALogCtx, AV_LOG_ERROR, "Codec AVOption %s (%s) is not a %s option.\n", e->key,
                 option->help ? option->help : "", ADecode ? "decoding" : "encoding");
      return AVERROR(EINVAL);
    }
    ff::av_log(ALogCtx, AV_LOG_WARNING,
               "Codec AVOption %s (%s) has not been used for any stream. The most likely reason is either wrong type "
               "(e.g. a video option with no video streams) or that it is a private option of some decoder which "
               "was not actually used for any stream.\n",
               e->key, option->help ? option->help : "");
  }
  return 0;
}

// ---- Construction ----

TCustomFFmpeg::TCustomFFmpeg() { ENGINE_ASSERT(FFLoader().Loaded(EngineLibraries)); }

// The order matters. First the owner is notified, then the run is stopped and the task waits for
// it and for any notice thread. Next FAlive is cleared, so a run body that outlives this object
// stops touching it. Only then are the resources freed.
TCustomFFmpeg::~TCustomFFmpeg() {
  if (FOnDestroy)
    FOnDestroy(this);
  // Stop(true) waits for the run unless this is the task's own thread; WaitForEnd then also waits
  // until no termination-notice thread is left.
  Stop(true);
  WaitForEnd();
  // Destroyed by a handler of its own termination notice on the run's thread: the run
  // must not touch the task once that notice returns.
  *FAlive = false;
  try {
    Cleanup();
  } catch (const std::exception &e) {
    // The libraries were unloaded under the task: what it holds cannot be freed any more.
    FFLogWorker().Log(this, llError, e.what());
  }
}

// SetFatalMessage writes the message and the code under FStopMutex from the run's thread; both
// getters read them under the same lock and return copies.
std::string TCustomFFmpeg::FatalMessage() const {
  TLock lock(FStopMutex);
  return FFatalMessage;
}

int TCustomFFmpeg::FatalError() const {
  TLock lock(FStopMutex);
  return FFatalError;
}

// ---- Parsing ----

int TCustomFFmpeg::ParseOptions(const std::string &ACmd) {
  // The scope tags this thread's log lines with the task index and level, and restores the
  // thread's previous tag when the call returns.
  TThreadLogScope tag(FLogTaskIndex, FLogLevel);
  FCmdOptions = ACmd;
  FLastErrMsg.clear();
  std::string message;
  // argc and argv are read from FCmdLineBuf even when splitting fails, but they are used only when
  // ret >= 0.
  int ret = SplitCommandString(ACmd, FCmdLineBuf);
  const int argc = FCmdLineBuf.argc();
  char **argv = FCmdLineBuf.argv();
  if (ret >= 0) {
    // A scratch options context serves an early pass that applies only the log level, so it holds
    // before the full parse logs anything.
    TOptionsContext scratch(*this);
    ParseLogLevel(&scratch, argc, argv, OptionDef());
    // the parse's own lines show at the task's level (the tag restores the thread's)
    SetThreadLogLevel(FLogLevel);
  }
  // after the early pass, so that the task's own level applies to this line too
  FFLogWorker().Log(this, llInfo, "ParseOptions: " + ACmd);
  if (ret >= 0) {
    // Passes the library's current log flags on to the log worker.
    FFLogWorker().SetLogFlags(ff::av_log_get_flags());
    try {
      // A task is parsed once: the scheduler must not exist yet.
      ENGINE_ASSERT(!Fsch);
      // The scheduler exists before the command line is parsed, because option handlers such as
      // SetSdpFile and CreateFilterGraph use Fsch.
      Fsch = SchAlloc(this);
      if (!Fsch)
        ret = AVERROR(ENOMEM);
      else if ((ret = ProcessSettingsCheck(this)) < 0)
        ; // another task changed what the whole process shares
      else {
        SchSetSdpWriter(Fsch, WriteSDP);
        ret = ParseEngineCommandLine(*this, argc, argv);
      }
      // The outcomes are these. AVERROR_EXIT stays quiet. Another negative code logs its error
      // text. No files at all shows usage and returns -1. Inputs with no output is fatal and
      // returns -1.
      if (ret == AVERROR_EXIT)
        ; // help or a listing was shown: nothing to run, nothing to report
      else if (ret < 0) {
        message = ErrorText(ret);
        FFLogWorker().Log(this, llError, message);
      } else if (Foutput_files.empty() && Finput_files.empty()) {
        ShowUsage();
        message = "Please refer to the demos and/or Docs/GettingStarted/Encoder.txt";
        FFLogWorker().Log(this, llWarning, message);
        ret = -1;
      } else if (Foutput_files.empty()) {
        message = "At least one output file must be specified";
        FFLogWorker().Log(this, llFatal, message);
        ret = -1;
      }
    } catch (const FFmpegException &) {
      // An FFmpegException sets -1 without a message of its own, while other exceptions add their
      // text to FLastErrMsg.
      ret = -1;
    } catch (const std::exception &e) {
      message = e.what();
      FFLogWorker().Log(this, llFatal, message);
      ret = -1;
    }
  } else {
    message = ErrorText(ret);
    FFLogWorker().Log(this, llError, message);
  }
  // FLastErrMsg is cleared at the start of each call and collects this call's messages, separated
  // by CRLF.
  if (!message.empty())
    FLastErrMsg += (FLastErrMsg.empty() ? "" : "\r\n") + message;
  // Emits any pending collapsed repeat lines before returning.
  FFLogWorker().FlushRepeats();
  return ret;
}

// Forwarders to free functions that work on the whole task; they keep the option handlers bound to
// the task object.
int TCustomFFmpeg::OpenInputFile(TOptionsContext &o, const char *AFilename) { return ::OpenInputFile(*this, o, AFilename); }

int TCustomFFmpeg::OpenOutputFile(TOptionsContext &o, const char *AFilename) {
  return ::OpenOutputFile(*this, o, AFilename);
}

void TCustomFFmpeg::CorrectInputStartTimes() { ::CorrectInputStartTimes(*this); }

int TCustomFFmpeg::ApplySyncOffsets() { return ::ApplySyncOffsets(*this); }

AVFormatContext *TCustomFFmpeg::InputFileContext(int AFile) const { return GetInputFile(AFile); }

// at() throws std::out_of_range for a bad file or stream index, unlike GetInputFile, which returns
// nullptr.
bool TCustomFFmpeg::InputStreamUserDisabled(int AFile, int AStream) const {
  const TInputFile &f = *Finput_files.at(AFile);
  return f.streams.at(AStream)->user_set_discard == AVDISCARD_ALL;
}

int TCustomFFmpeg::CreateLoopbackDecoder(TOptionsContext &o, const char *AArg) {
  return DecoderCreateLoopback(*this, o, AArg);
}
int TCustomFFmpeg::BindFilterGraphs() { return CheckGraphOutputs(*this); }
int TCustomFFmpeg::CreateFilterGraph(const std::string &AGraphDesc) {
  return FilterGraphCreate(*this, nullptr, AGraphDesc, Fsch);
}

// The argument "list" logs every hardware device type the library supports and returns
// AVERROR_EXIT, which ParseOptions treats as nothing to run. Any other argument is a device
// description.
int TCustomFFmpeg::InitHWDevice(const char *AArg) {
  if (strcmp(AArg, "list") != 0)
    return FHWDevices.HWDeviceInitFromString(AArg, nullptr);
  FFLogWorker().Log(this, llInfo, "Supported hardware device types:");
  for (AVHWDeviceType type = ff::av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); type != AV_HWDEVICE_TYPE_NONE;
       type = ff::av_hwdevice_iterate_types(type))
    FFLogWorker().Log(this, llInfo, std::string(ff::av_hwdevice_get_type_name(type)));
  return AVERROR_EXIT;
}

int TCustomFFmpeg::InitQSVDevice(const char *AArg) {
  // Builds a description for HWDeviceInitFromString from a fixed prefix and AArg; for example,
  // AArg "X" gives "qsv=__qsv_device:hw_any,child_device=X".
  const std::string device = std::string("qsv=__qsv_device:hw_any,child_device=") + AArg;
  return FHWDevices.HWDeviceInitFromString(device.c_str(), nullptr);
}

int TCustomFFmpeg::SetFilterHWDevice(const char *AArg) { return FHWDevices.SetFilterDevice(AArg, this); }
int TCustomFFmpeg::SetSdpFile(const char *AFilename) { return SchSetSdpFilename(Fsch, AFilename); }

// Bounds-checked: a negative or too large index gives nullptr.
AVFormatContext *TCustomFFmpeg::GetInputFile(int AIndex) const {
  return AIndex >= 0 && size_t(AIndex) < Finput_files.size() ? Finput_files[AIndex]->ctx : nullptr;
}

AVFormatContext *TCustomFFmpeg::GetOutputFile(int AIndex) const {
  return AIndex >= 0 && size_t(AIndex) < Foutput_files.size() ? Foutput_files[AIndex]->ctx : nullptr;
}

// Walks all input streams across files in order. Given the previous stream, it continues with the
// next index in that file, then with stream 0 of later files, skipping files with no streams.
// Example: with files of 2, 0 and 1 streams, #0:1 is followed by #2:0. nullptr starts the walk,
// and nullptr is returned past the end.
TInputStream *TCustomFFmpeg::NextInputStream(const TInputStream *APrev) const {
  size_t file = APrev ? size_t(APrev->file_->index) : 0;
  size_t stream = APrev ? size_t(APrev->index) + 1 : 0;
  for (; file < Finput_files.size(); file++, stream = 0)
    if (stream < Finput_files[file]->streams.size())
      return Finput_files[file]->streams[stream];
  return nullptr;
}

// The same walk over output files and their streams.
TOutputStream *TCustomFFmpeg::NextOutputStream(const TOutputStream *APrev) const {
  size_t file = APrev ? size_t(APrev->file_->index) : 0;
  size_t stream = APrev ? size_t(APrev->index) + 1 : 0;
  for (; file < Foutput_files.size(); file++, stream = 0)
    if (stream < Foutput_files[file]->streams.size())
      return Foutput_files[file]->streams[stream];
  return nullptr;
}

// ---- Running ----

void TCustomFFmpeg::StartConvert(bool AUseThread) {
  // Does nothing while converting or once terminated.
  if (FConverting || FTerminated)
    return;
  // Without an output the task fails with no run. Its resources are freed, the fatal message is
  // recorded and the termination notice goes out on the caller's thread.
  if (!HasOutputs()) {
    Cleanup();
    const std::string message = "At least one output file must be specified";
    FFLogWorker().Log(this, llQuiet, message);
    {
      TLock lock(FStopMutex);
      FFatalMessage = message;
    }
    FFatalException = true;
    DoTerminate();
    return;
  }
  // The state is reset before the run starts. FRunning is set under FStopMutex, where Stop and
  // WaitForEnd test it.
  FConverting = true;
  FBroken = false;
  FFinished = false;
  FTerminated = false;
  FSuspended = 0;
  FStep = 0;
  FRateEmuCorrection = 0;
  {
    TLock lock(FStepLock);
    FStepOpen = false;
  }
  {
    TLock lock(FStopMutex);
    FRunning = true;
  }
  // The body captures FAlive by value, a shared flag, so after RunTask it can tell whether the
  // destructor already ran. It clears FRunning and wakes waiters only while the task still lives.
  auto body = [this, alive = FAlive] {
    try {
      RunTask();
    } catch (...) {
      // RunTask reports its own failures; nothing may escape a task's thread.
    }
    // A handler of the termination notice may have freed the task on this thread.
    if (!*alive)
      return;
    TLock lock(FStopMutex);
    FRunning = false;
    FStopCond.notify_all();
  };
  if (!AUseThread) {
    // Synchronous run: the caller's thread becomes the task thread for OnTaskThread, and this call
    // returns only after the run and its termination notice.
    FThreadID = CurrentThreadID();
    body();
    return;
  }
  // The thread frees itself when its body returns; the caller learns its id first.
  TMutex idLock;
  TCondition idCond;
  bool idSet = false;
  try {
    // The thread captures the local lock, condition and flag by reference; the wait at the end of
    // this function keeps them alive until the thread has stored FThreadID.
    std::thread([&, body] {
      {
        TLock lock(idLock);
        FThreadID = CurrentThreadID();
        idSet = true;
        idCond.notify_one();
      }
      SetThreadName(TaskThreadName(FLogTaskIndex, ""));
      TLogSyncOverride async(false);
      body();
    }).detach();
  } catch (const std::system_error &e) {
    // No thread, no run: the task ends at once with the reason, and nothing waits for it.
    {
      TLock lock(FStopMutex);
      FRunning = false;
      FStopCond.notify_all();
    }
    // The system_error's code value is turned into an AVERROR code for FatalError.
    TaskFatalError(FormatText("Cannot create the task's thread: %s", e.what()), AVERROR(e.code().value()));
    try {
      Cleanup();
    } catch (const std::exception &ce) {
      FFLogWorker().Log(this, llError, ce.what());
    }
    DoTerminate();
    return;
  }
  // Returns only once the new thread has stored its id, so OnTaskThread answers correctly as soon
  // as StartConvert returns.
  TLock lock(idLock);
  idCond.wait(lock, [&] { return idSet; });
}

void TCustomFFmpeg::TaskFatalError(const std::string &AText, int AError) {
  // Logged at llQuiet, so the line shows whatever log level is set; a later call replaces an
  // earlier message and code.
  FFLogWorker().Log(this, llQuiet, AText);
  SetFatalMessage(AText, AError);
}

void TCustomFFmpeg::SetFatalMessage(const std::string &AText, int AError) {
  {
    TLock lock(FStopMutex);
    FFatalMessage = AText;
    FFatalError = AError;
  }
  // Set outside FStopMutex; RunTask reads it after the run to decide FFinished.
  FFatalException = true;
}

// The run body goes through TranscodeLoop, Cleanup, the finished flag and then the termination
// notice. Each step's exception becomes the fatal message, so a later failure replaces an earlier
// one.
void TCustomFFmpeg::RunTask() {
  TThreadLogScope tag(FLogTaskIndex, FLogLevel);
  FFinished = false;
  // A negative output duration falls back to the input duration; it is passed to every progress
  // callback.
  if (FOutputDuration < 0)
    FOutputDuration = FInputDuration;
  try {
    int ret = TranscodeLoop();
    if (ret < 0)
      TaskFatalError(ErrorText(ret) + "\r\n" + SeeLogText, ret);
  } catch (const std::exception &e) {
    TaskFatalError(e.what(), 0);
  }
  try {
    Cleanup();
  } catch (const std::exception &e) {
    TaskFatalError(e.what(), 0);
  }
  // finished: ran to its end, neither stopped nor failed
  FFinished = !FBroken && !FFatalException;
  try {
    DoTerminate();
  } catch (const std::exception &e) {
    TaskFatalError(e.what(), 0);
  }
  ff::av_log(nullptr, AV_LOG_QUIET, "%s", "");
}

int TCustomFFmpeg::TranscodeLoop() {
  // The output files are created (or truncated) only now that the task runs.
  for (TOutputFilePtr &of : Foutput_files)
    if (int ret = OfOpenFile(*of); ret < 0)
      return ret;
  DumpStreamMapping();
  // From here on SendFilterCommand and QueueFilterCommand accept commands; before this they fail
  // with "Task is not initialized.".
  Ftranscode_init_done.store(1, std::memory_order_seq_cst);
  int ret = SchStart(Fsch);
  if (ret < 0)
    return ret;
  const int64_t startTime = ff::av_gettime_relative();
  FLooping = true;
  int64_t ts = AV_NOPTS_VALUE;
  // SchWait blocks for up to one stats period and returns nonzero once all work is done; FBroken
  // ends the loop early. Each round reports progress with the latest timestamp in ts.
  for (;;) {
    if (SchWait(Fsch, StatsPeriod(), &ts) || FBroken)
      break;
    ReportProgress(false, startTime, ff::av_gettime_relative(), ts);
  }
  FLooping = false;
  // an encoder waiting for its step turn would never be joined
  {
    TLock lock(FStepLock);
    FStepOpen = true;
  }
  FStepCond.notify_all();
  // SchStop hands back the final timestamp for the last report.
  ret = SchStop(Fsch, &ts);
  // Every output's trailer is written, even after failures. A trailer error replaces a success or
  // EOF result but not an earlier error; for example, ret AVERROR_EOF with a trailer error of -5
  // gives -5.
  for (TOutputFilePtr &of : Foutput_files) {
    int err = OfWriteTrailer(*of);
    if (err < 0 && (ret >= 0 || ret == AVERROR_EOF))
      ret = err;
  }
  // EOF from the scheduler is a normal end of the run.
  if (ret == AVERROR_EOF)
    ret = 0;
  ReportProgress(true, startTime, ff::av_gettime_relative(), ts);
  return ret;
}

void TCustomFFmpeg::DoTerminate() {
  // The flags change before the notice, so a handler already sees the task as ended and may start
  // nothing on it.
  FConverting = false;
  FTerminated = true;
  // a copy: the handler may free the task, and with it FOnTerminate
  if (const auto handler = FOnTerminate)
    handler(this);
}

bool TCustomFFmpeg::OnTaskThread() const { return FThreadID == CurrentThreadID(); }

void TCustomFFmpeg::WaitUntil(const std::function<bool()> &ADone) { WaitServingMainThread(FStopMutex, FStopCond, ADone); }

void TCustomFFmpeg::WaitForEnd() {
  // A run cannot wait for itself: the task's own thread (an OnTerminate handler of a run
  // in the caller's thread) only waits for the notice threads.
  const bool self = OnTaskThread();
  WaitUntil([&]() REQUIRES(FStopMutex) { return (self || !FRunning) && FNotifying == 0; });
}

// Under both locks, Stop sets FBroken and turns a pause or step state of 1 into 0, leaving other
// values alone. It then unpauses the scheduler and wakes its sleepers, so a paused run sees
// FBroken and ends. With AWaitForStop it then waits until FRunning is cleared.
void TCustomFFmpeg::Stop(bool AWaitForStop) {
  {
    TLock lock(FSchLock);
    // With no scheduler, meaning nothing was parsed or Cleanup already ran, there is nothing to
    // stop or wait for.
    if (!Fsch)
      return;
    TLock control(FControlLock);
    // first: the pause, step and pacing waits woken below test it
    FBroken = true;
    int32_t one = 1;
    FSuspended.compare_exchange_strong(one, 0);
    one = 1;
    FStep.compare_exchange_strong(one, 0);
    SchSetPaused(Fsch, false);
    SchWakeSleepers(Fsch);
  }
  WakeStepWaiters();
  // No wait when the caller does not ask for one, when FSuspended and FStep are both negative, or
  // on the task's own thread, where the run could never end while its thread waits.
  if (!AWaitForStop || (FSuspended < 0 && FStep < 0) || OnTaskThread())
    return;
  FSuspended = 0;
  FStep = 0;
  WaitUntil([&]() REQUIRES(FStopMutex) { return !FRunning; });
}

// A converting task is stopped. A task that never ran and has not terminated gets its termination
// notice on a detached thread instead. FNotifying allows at most one such thread at a time, and
// WaitForEnd waits until it drops to 0.
void TCustomFFmpeg::StopTask(bool AWaitForStop) {
  if (FConverting) {
    Stop(AWaitForStop);
    return;
  }
  if (FTerminated)
    return;
  {
    TLock lock(FStopMutex);
    if (FNotifying > 0)
      return;
    // The count rises under FStopMutex before the thread starts, so a waiter never sees 0 between
    // the check and the thread.
    FNotifying++;
  }
  std::thread([this] {
    SetThreadName(TaskThreadName(FLogTaskIndex, ":end"));
    try {
      DoTerminate();
    } catch (...) {
      // the handler's failure must not end the process
    }
    TLock lock(FStopMutex);
    FNotifying--;
    FStopCond.notify_all();
  }).detach();
  if (AWaitForStop)
    WaitUntil([&]() REQUIRES(FStopMutex) { return FNotifying == 0; });
}

// Pauses only from the plain running state, where FSuspended and FStep are both 0. It sets
// FSuspended to 1 and pauses both the scheduler and the audio player.
void TCustomFFmpeg::Pause() {
  TLock lock(FSchLock);
  TLock control(FControlLock);
  // a stopped task is not held: its run loop must reach its end
  if (!Fsch || FBroken || FSuspended != 0 || FStep != 0)
    return;
  FSuspended = 1;
  SchSetPaused(Fsch, true);
  PauseAudioPreview(true);
}

// Ends either a pause or a step, meaning a value of 1. It unpauses the scheduler, wakes encoders
// blocked in WaitStepTurn and resumes the audio player.
void TCustomFFmpeg::Resume() {
  TLock lock(FSchLock);
  TLock control(FControlLock);
  if (!Fsch || (FSuspended != 1 && FStep != 1))
    return;
  FSuspended = 0;
  FStep = 0;
  SchSetPaused(Fsch, false);
  WakeStepWaiters();
  PauseAudioPreview(false);
}

// Allowed while paused or already stepping, but not after Stop or with a negative FStep. It sets
// FStep to 1 and raises FStepCount under FStepLock, so each waiter in WaitStepTurn sees one new
// turn, then unpauses the scheduler.
void TCustomFFmpeg::Step() {
  TLock lock(FSchLock);
  TLock control(FControlLock);
  if (!Fsch || FBroken || FStep < 0)
    return;
  FSuspended = 0;
  FStep = 1;
  {
    TLock stepLock(FStepLock);
    FStepCount++;
  }
  FStepCond.notify_all();
  SchSetPaused(Fsch, false);
  PauseAudioPreview(false);
}

void TCustomFFmpeg::EndStep() {
  // A cheap unlocked test; the state is checked again under the lock before pausing.
  if (FStep != 1)
    return;
  // Decided under the control lock, so that a Resume either comes before (and this step
  // end does nothing) or after (and ends the pause this sets).
  TLock control(FControlLock);
  if (FStep != 1 || FBroken)
    return;
  SchSetPaused(Fsch, true, true);
  PauseAudioPreview(true);
}

void TCustomFFmpeg::WakeStepWaiters() {
  // the lock orders the flag change before a waiter's next test
  { TLock lock(FStepLock); }
  FStepCond.notify_all();
}

// ATaken is the caller's count of turns consumed. The call blocks while stepping until a Step
// arrives, Stop, or the loop ends and opens the gate. Example: with FStepCount 5 and ATaken 3
// while stepping, one call lets a frame through and sets ATaken to 4; the next sets it to 5; the
// third waits.
void TCustomFFmpeg::WaitStepTurn(uint64_t &ATaken) {
  TLock lock(FStepLock);
  FStepCond.wait(lock,
                 [&]() REQUIRES(FStepLock) { return FStep != 1 || FBroken || FStepOpen || FStepCount != ATaken; });
  // each Step is one turn: two quick steps let two frames through
  if (FStep == 1 && FStepCount != ATaken)
    ATaken++;
  else
    ATaken = FStepCount;
}

void TCustomFFmpeg::Cleanup() {
  // Everything freed below belongs to the loaded libraries; the destructor catches the exception
  // if they are gone.
  ENGINE_ASSERT(FFLoader().Loaded(EngineLibraries));
  {
    // The scheduler goes first: a running one is stopped before the records its nodes
    // use are freed.
    TLock lock(FSchLock);
    SchFree(&Fsch);
  }
  // The previews end with the run.
  CloseAudioPreview();
  FAudioPreviewStream = nullptr;
  // The previewer is moved out under FHookLock and released when closing leaves scope at the end
  // of Cleanup, outside that lock. A paint still holding its own shared_ptr keeps the window until
  // the paint ends.
  std::shared_ptr<TPreviewer> closing;
  {
    TLock lock(FHookLock);
    closing = std::move(FPreviewer);
  }
  InputsClosing();
  // Graphs and loopback decoders link to the files' streams; devices and statistics
  // files go last, once nothing refers to them.
  Ffiltergraphs.clear();
  Foutput_files.clear();
  Fdecoders.clear();
  Finput_files.clear();
  Fprogress_avio.reset();
  {
    TLock lock(Fenc_stats_files.lock);
    Fenc_stats_files.files.clear();
  }
  {
    TLock lock(Fvstats_lock);
    if (Fvstats_file) {
      fclose(Fvstats_file);
      Fvstats_file = nullptr;
    }
  }
  // Devices go last, after every graph, decoder and file that could use them.
  FHWDevices.HWDeviceFreeAll();
}

// A positive FThreadShare becomes its number, for example 4 gives "4"; zero or less gives "auto".
std::string TCustomFFmpeg::DefaultThreads() const {
  const int32_t share = FThreadShare;
  return share > 0 ? std::to_string(share) : std::string("auto");
}

bool TCustomFFmpeg::SendFilterCommand(const std::string &ATarget, const std::string &ACmd, const std::string &AArg,
                                      int32_t AFlags) {
  if (Ftranscode_init_done.load(std::memory_order_seq_cst) == 0) {
    FLastErrMsg = "Task is not initialized.";
    FFLogWorker().Log(this, llError, FLastErrMsg);
    return false;
  }
  FFLogWorker().Log(this, llVerbose, "Sending filter command target:%s cmd:%s arg:%s flags:%d", ATarget.c_str(),
                    ACmd.c_str(), AArg.c_str(), AFlags);
  // Without AVFILTER_CMD_FLAG_ONE the command goes to every matching filter, not only the first
  // one.
  const bool allFilters = !(AFlags & AVFILTER_CMD_FLAG_ONE);
  // the graphs live as long as the scheduler, which Cleanup frees under this lock first
  TLock lock(FSchLock);
  // Once Cleanup has freed the scheduler the call succeeds without sending anything.
  if (!Fsch)
    return true;
  // Sends to each output stream's simple graph and to each complex graph, with a time of -1.0,
  // where QueueFilterCommand passes APts.
  for (TOutputStream *ost = NextOutputStream(nullptr); ost; ost = NextOutputStream(ost))
    if (ost->fg_simple)
      FilterGraphSendCommand(*ost->fg_simple, -1.0, ATarget, ACmd, AArg, allFilters);
  for (TFilterGraphPtr &fg : Ffiltergraphs)
    FilterGraphSendCommand(*fg, -1.0, ATarget, ACmd, AArg, allFilters);
  return true;
}

bool TCustomFFmpeg::QueueFilterCommand(const std::string &ATarget, const std::string &ACmd, const std::string &AArg,
                                       int32_t AFlags, double APts) {
  if (Ftranscode_init_done.load(std::memory_order_seq_cst) == 0) {
    FLastErrMsg = "Task is not initialized.";
    FFLogWorker().Log(this, llError, FLastErrMsg);
    return false;
  }
  FFLogWorker().Log(this, llVerbose, "Queueing filter command target:%s cmd:%s arg:%s time:%f flags:%d",
                    ATarget.c_str(), ACmd.c_str(), AArg.c_str(), APts, AFlags);
  const bool allFilters = !(AFlags & AVFILTER_CMD_FLAG_ONE);
  TLock lock(FSchLock);
  if (!Fsch)
    return true;
  // a queued command goes to the complex graphs only
  for (TFilterGraphPtr &fg : Ffiltergraphs)
    FilterGraphSendCommand(*fg, APts, ATarget, ACmd, AArg, allFilters);
  return true;
}

void TCustomFFmpeg::SetRateEmuOnTheFly(bool AOn) {
  // The field is compared as a bool, and the inputs are changed only when the state actually
  // flips.
  if (bool(Frate_emu_on_the_fly) == AOn)
    return;
  SetInputsRateEmu(*this, AOn);
  Frate_emu_on_the_fly = AOn;
}

// ---- Progress ----

void TCustomFFmpeg::ReportProgress(bool ALast, int64_t AStartTime, int64_t ANow, int64_t ATs) {
  // Returns at once when there is no stats printing, progress file or callback, unless this is the
  // final report.
  if (Fprint_stats == 0 && !ALast && !Fprogress_avio && !FOnProgress)
    return;
  // Intermediate reports are limited to one per stats period. For example, with a 500,000 µs
  // period, a last report at 1.2 s and now 1.5 s, the report is skipped. The first report waits
  // until every output has dumped its header.
  if (!ALast) {
    if (Flast_time == -1)
      Flast_time = ANow;
    if ((ANow - Flast_time < StatsPeriod() && !Ffirst_report) ||
        (Ffirst_report && Fnb_output_dumped < int32_t(Foutput_files.size())))
      return;
    Flast_time = ANow;
  }
  // The size is output file 0's byte count, or -1 with no outputs.
  const int64_t size = Foutput_files.empty() ? -1 : Foutput_files[0]->filesize.load();
  const double t = double(ANow - AStartTime) / 1000000.0;
  std::string line;
  std::string text;
  int32_t frameNumber = -1;
  int32_t fpsValue = -1;
  float quality = -1;
  uint64_t dup = 0, drop = 0;
  bool chosen = false;
  // The first video stream with written packets supplies the frame count, fps, q and dup/drop
  // counts; later video streams add only their q. Video streams before it that have written no
  // packets add nothing.
  for (TOutputStream *ost = NextOutputStream(nullptr); ost; ost = NextOutputStream(ost)) {
    // copied streams have no encoder quality
    const float q = ost->enc ? float(ost->quality.load()) / float(FF_QP2LAMBDA) : -1;
    if (ost->type_ != AVMEDIA_TYPE_VIDEO)
      continue;
    if (chosen) {
      line += FormatText("q=%2.1f ", q);
      text += FormatText("stream_%d_%d_q=%.1f\n", ost->file_->index, ost->index, q);
      continue;
    }
    const uint64_t frames = ost->packets_written.load();
    if (frames == 0)
      continue;
    chosen = true;
    // The fps is computed only after the first second of wall time; for example, 250 frames at 10
    // s gives 25.
    const double fps = t > 1 ? double(frames) / t : 0;
    frameNumber = int32_t(frames);
    fpsValue = int32_t(std::nearbyint(fps));
    quality = q;
    // The precision argument fps < 9.95 prints one decimal below about 10 fps and none above, so
    // 7.5 shows as "7.5" and 25 as " 25".
    line += FormatText("frame=%5" PRIu64 " fps=%3.*f q=%3.1f ", frames, fps < 9.95, fps, q);
    text += FormatText("frame=%" PRIu64 "\n", frames);
    text += FormatText("fps=%.2f\n", fps);
    text += FormatText("stream_%d_%d_q=%.1f\n", ost->file_->index, ost->index, q);
    if (ALast)
      line += "L";
    if (ost->filter) {
      dup = ost->filter->nb_frames_dup.load();
      drop = ost->filter->nb_frames_drop.load();
    }
  }
  int64_t ts = ATs;
  // With copy_ts, the first timestamp above 1 becomes the zero point and is subtracted from this
  // and every later one.
  if (Fcopy_ts && ts != AV_NOPTS_VALUE) {
    if (Fcopy_ts_first_pts == AV_NOPTS_VALUE && ts > 1)
      Fcopy_ts_first_pts = ts;
    if (Fcopy_ts_first_pts != AV_NOPTS_VALUE)
      ts -= Fcopy_ts_first_pts;
  }
  const bool hasTs = ts != AV_NOPTS_VALUE;
  // The absolute time is split into fields. Example: 3,723,004,500 µs gives 01:02:03.004 in the
  // line and 01:02:03.004500 in the progress text.
  const int64_t absTs = hasTs ? (ts < 0 ? -ts : ts) : 0;
  const int64_t us = absTs % 1000000;
  const int64_t secs = absTs / 1000000 % 60;
  const int64_t mins = absTs / 60000000 % 60;
  const int64_t hours = absTs / 3600000000LL;
  const char *sign = hasTs && ts < 0 ? "-" : "";
  // Floating point throughout: no division by zero below one millisecond.
  const double bitrate = hasTs && ts != 0 && size >= 0 ? double(size) * 8 / (double(ts) / 1000.0) : -1;
  // Output seconds over wall seconds: 20 s of output after 10 s gives a speed of 2.
  const double speed = hasTs && t != 0 ? double(ts) / 1000000.0 / t : -1;

  line += size < 0 ? "size=N/A time=" : FormatText("size=%8.0fKiB time=", double(size) / 1024.0);
  line += hasTs ? FormatText("%s%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64 " ", sign, hours, mins, secs,
                             us * 1000 / 1000000)
                : std::string("N/A ");
  line += bitrate < 0 ? "bitrate=N/A" : FormatText("bitrate=%6.1fkbits/s", bitrate);
  text += bitrate < 0 ? "bitrate=N/A\n" : FormatText("bitrate=%6.1fkbits/s\n", bitrate);
  text += size < 0 ? "total_size=N/A\n" : FormatText("total_size=%" PRId64 "\n", size);
  if (hasTs) {
    text += FormatText("out_time_us=%" PRId64 "\n", ts);
    // out_time_ms carries the same microsecond value as out_time_us.
    text += FormatText("out_time_ms=%" PRId64 "\n", ts);
    text += FormatText("out_time=%s%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%06" PRId64 "\n", sign, hours, mins, secs,
                       us);
  } else
    text += "out_time_us=N/A\nout_time_ms=N/A\nout_time=N/A\n";
  // Duplicated and dropped frames: a line right after the filters reported new ones.
  bool logLine = false;
  if (dup || drop) {
    line += FormatText(" dup=%" PRIu64 " drop=%" PRIu64, dup, drop);
    // With a callback installed, dup/drop counts reach the log only once each time FShowDupOrDrop
    // is set, and the flag is then cleared.
    if (FShowDupOrDrop && FOnProgress) {
      FShowDupOrDrop = false;
      logLine = true;
    }
  }
  text += FormatText("dup_frames=%" PRIu64 "\ndrop_frames=%" PRIu64 "\n", dup, drop);
  line += speed < 0 ? " speed=N/A" : FormatText(" speed=%4.3gx", speed);
  text += speed < 0 ? "speed=N/A\n" : FormatText("speed=%4.3gx\n", speed);

  // The callback gets -1 for frame, fps and q when no video stream has written packets, and 0 for
  // an unknown size or time.
  if (FOnProgress)
    FOnProgress(this, -1, frameNumber, fpsValue, quality, float(bitrate), size < 0 ? 0 : size, hasTs ? ts : 0,
                FOutputDuration);
  // The line is printed when stats are on and no callback takes them, on the final report, or for
  // a dup/drop notice, and is cut to 255 characters.
  if ((Fprint_stats != 0 && !FOnProgress) || ALast || logLine)
    ff::av_log(nullptr, AV_LOG_INFO, "%s\n", line.substr(0, 255).c_str());
  // The progress file gets a key=value block ending in progress=continue, or end on the final
  // report, after which the AVIO context is taken from its holder and closed.
  if (Fprogress_avio) {
    text += FormatText("progress=%s\n", ALast ? "end" : "continue");
    ff::avio_write(Fprogress_avio.get(), reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
    ff::avio_flush(Fprogress_avio.get());
    if (ALast) {
      AVIOContext *avio = Fprogress_avio.release();
      int ret = ff::avio_closep(&avio);
      if (ret < 0)
        FFLogWorker().Log(this, llError, "Error closing progress log, loss of information possible: " + ErrorText(ret));
    }
  }
  // Cleared only by a report that passed the gate, so the header wait applies until then.
  Ffirst_report = 0;
}

void TCustomFFmpeg::DumpStreamMapping() {
  // A codec's descriptor name, and the coder's own name ("native" when it is the same).
  auto names = [](const AVCodec *ACodec, const char *&ACodecName, const char *&ACoderName) {
    ACodecName = ACoderName = "?";
    if (!ACodec)
      return;
    ACoderName = ACodec->name;
    if (const AVCodecDescriptor *desc = ff::avcodec_descriptor_get(ACodec->id))
      ACodecName = desc->name;
    if (!strcmp(ACoderName, ACodecName))
      ACoderName = "native";
  };
  const bool severalGraphs = Ffiltergraphs.size() > 1;
  ff::av_log(nullptr, AV_LOG_INFO, "Stream mapping:\n");
  // Inputs are listed only where they feed a complex graph. Each output stream then shows as an
  // attachment, a complex-graph output, or a stream fed from an input with its codec and coder
  // names, or "(copy)". Outputs matching none of these are not listed.
  for (TInputStream *ist = NextInputStream(nullptr); ist; ist = NextInputStream(ist))
    for (TInputFilter *ifp : ist->filters) {
      if (ifp->graph->index < 0)
        continue; // a simple graph shows with its output stream
      std::string line = FormatText("  Stream #%d:%d (%s) -> %s", ist->file_->index, ist->index,
                                    ist->avdec ? ist->avdec->name : "?", ifp->name.c_str());
      if (severalGraphs)
        line += FormatText(" (graph %d)", ifp->graph->index);
      ff::av_log(nullptr, AV_LOG_INFO, "%s\n", line.c_str());
    }
  for (TOutputStream *ost = NextOutputStream(nullptr); ost; ost = NextOutputStream(ost)) {
    std::string line;
    if (!ost->attachment_filename.empty())
      line = FormatText("  File %s -> Stream #%d:%d", ost->attachment_filename.c_str(), ost->file_->index, ost->index);
    else if (ost->filter && ost->filter->graph->index >= 0) {
      line = "  " + ost->filter->name;
      if (severalGraphs)
        line += FormatText(" (graph %d)", ost->filter->graph->index);
      line += FormatText(" -> Stream #%d:%d (%s) (%s)", ost->file_->index, ost->index, ost->enc_ctx->codec->name,
                         MediaTypeName(ost->enc_ctx->codec_type).c_str());
    } else if (ost->ist) {
      line = FormatText("  Stream #%d:%d -> #%d:%d", ost->ist->file_->index, ost->ist->index, ost->file_->index,
                        ost->index);
      if (ost->enc_ctx) {
        const char *inCodec, *decoder, *outCodec, *encoder;
        names(ost->ist->avdec, inCodec, decoder);
        names(ost->enc_ctx->codec, outCodec, encoder);
        line += FormatText(" (%s (%s) -> %s (%s)) (%s)", inCodec, decoder, outCodec, encoder,
                           MediaTypeName(ost->enc_ctx->codec_type).c_str());
      } else {
        line += " (copy)";
        if (ost->ist->decoder)
          line += " (" + MediaTypeName(ost->ist->decoder->type_) + ")";
      }
    } else
      continue;
    ff::av_log(nullptr, AV_LOG_INFO, "%s\n", line.c_str());
  }
}

// ---- Frame hooks and preview taps ----

void TSwrContextDeleter::operator()(SwrContext *AContext) const { ff::swr_free(&AContext); }

namespace {

// Points APicture at AFrame's planes.
TAVPicture FramePicture(AVFrame &AFrame) {
  // Only the pointers and line sizes are copied; the picture aliases the frame's buffers and is
  // valid while the frame keeps them.
  TAVPicture picture{};
  for (int i = 0; i < AV_NUM_DATA_POINTERS; i++) {
    picture.data[i] = AFrame.data[i];
    picture.linesize[i] = AFrame.linesize[i];
  }
  return picture;
}

// The pts of a frame in µs, or AV_NOPTS_VALUE.
int64_t PtsMicroseconds(int64_t APts, AVRational ATimeBase) {
  // Example: pts 90,000 in a 1/90,000 time base gives 1,000,000 µs.
  return APts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : ff::av_rescale_q(APts, ATimeBase, AV_TIME_BASE_Q);
}

// Gives AFrame a picture of its own that no one else references, so that a hook may
// change it and the frame sent on keeps it until its last consumer lets it go. 0 or a
// negative error (then the hooks are skipped for this frame).
int OwnPicture(TCustomFFmpeg &ATask, AVFrame &AFrame, const char *AMallocMessage) {
  // Frames in hardware memory, or with a size the image functions reject, get no hooks.
  if (AFrame.hw_frames_ctx || AFrame.width <= 0 || AFrame.height <= 0 ||
      ff::av_image_get_buffer_size(AVPixelFormat(AFrame.format), AFrame.width, AFrame.height, 1) < 0) {
    FFLogWorker().Log(&ATask, llError, "avpicture_get_size() returns error.");
    return AVERROR(EINVAL);
  }
  // av_frame_make_writable copies the data only when the frame's buffers are shared.
  const int ret = ff::av_frame_make_writable(&AFrame);
  if (ret < 0)
    FFLogWorker().Log(&ATask, llError, AMallocMessage);
  return ret;
}

// Calls a frame or audio hook; what it raises is logged and goes no further (it would
// unwind through the libraries' threads).
template <class THandler, class... TArgs>
void CallHook(TCustomFFmpeg &ATask, const char *AEvent, const THandler &AHandler, TArgs &&...AArgs) {
  try {
    AHandler(&ATask, std::forward<TArgs>(AArgs)...);
  } catch (const std::exception &e) {
    FFLogWorker().Log(&ATask, llError, FormatText("Error occurs %s event: %s", AEvent, e.what()));
  } catch (...) {
    FFLogWorker().Log(&ATask, llError, FormatText("Error occurs %s event: unknown exception", AEvent));
  }
}

// The converter of one decoder or encoder, made on first use, at the task's depth.
TFormatConverter &HookConverter(std::unique_ptr<TFormatConverter> &AConverter, int ABitsPixel) {
  if (!AConverter)
    AConverter = std::make_unique<TFormatConverter>();
  // A change to FVideoHookBitsPixel during a run takes effect at the next hooked frame.
  if (AConverter->BitsPixel() != ABitsPixel)
    AConverter->SetBitsPixel(ABitsPixel);
  return *AConverter;
}

} // namespace

void TCustomFFmpeg::SetVideoHookBitsPixel(int AValue) {
  // the converter checks the value and raises "Invalid BitsPixel %d"
  TFormatConverter check;
  // The check happens on a scratch converter: if SetBitsPixel throws, FVideoHookBitsPixel stays
  // unchanged.
  check.SetBitsPixel(AValue);
  FVideoHookBitsPixel = check.BitsPixel();
}

void TCustomFFmpeg::InputAudioHook(AVFrame *AFrame, const AVCodecContext &ADec) {
  // Passes AFrame->pts unconverted, where OutputAudioTap passes microseconds.
  if (FOnInputAudioHook && !FInputAudioHookOff)
    CallHook(*this, "AudioHook", FOnInputAudioHook, AFrame->pts, AFrame, AFrame->linesize[0], ADec.sample_rate,
             ADec.ch_layout.nb_channels, ADec.sample_fmt);
}

int TCustomFFmpeg::InputVideoHookProcess(std::unique_ptr<TFormatConverter> &AConverter, AVFrame *AFrame,
                                         int32_t AFrameNumber) {
  // Always returns 0: when the frame cannot get a picture of its own, the hooks are skipped and
  // the frame goes on unchanged. The frame hook runs before the video hook, and both get the raw
  // pts.
  const bool video = FOnInputVideoHook && !FInputVideoHookOff;
  if (!FOnInputFrameHook && !video)
    return 0;
  if (OwnPicture(*this, *AFrame, "memory malloc error in video_hook_process.") < 0)
    return 0;
  TAVPicture picture = FramePicture(*AFrame);
  const AVPixelFormat format = AVPixelFormat(AFrame->format);
  if (FOnInputFrameHook)
    CallHook(*this, "FrameHook", FOnInputFrameHook, &picture, format, AFrameNumber, AFrame->width, AFrame->height,
             AFrame->pts);
  if (video)
    DoVideoHook(true, HookConverter(AConverter, FVideoHookBitsPixel), picture, format, AFrame->width, AFrame->height,
                AFrameNumber, AFrame->pts);
  return 0;
}

int TCustomFFmpeg::OutputVideoHookProcess(std::unique_ptr<TFormatConverter> &AConverter, AVFrame *AFrame,
                                          AVRational ATimeBase, int32_t AFrameNumber) {
  // On the output side the video hook runs before the frame hook, and both get the pts in µs.
  const int64_t pts = PtsMicroseconds(AFrame->pts, ATimeBase);
  const bool video = FOnOutputVideoHook && !FOutputVideoHookOff;
  bool hooked = false;
  if ((FOnOutputFrameHook || video) && OwnPicture(*this, *AFrame, "hook buf malloc error.") >= 0) {
    TAVPicture picture = FramePicture(*AFrame);
    const AVPixelFormat format = AVPixelFormat(AFrame->format);
    if (video)
      hooked = DoVideoHook(false, HookConverter(AConverter, FVideoHookBitsPixel), picture, format, AFrame->width,
                           AFrame->height, AFrameNumber, pts);
    if (FOnOutputFrameHook)
      CallHook(*this, "FrameHook", FOnOutputFrameHook, &picture, format, AFrameNumber, AFrame->width, AFrame->height,
               pts);
  }
  // Post hooks run even when the frame hooks were skipped, but never for hardware frames. hooked
  // tells PostHookProcess that the converter's bitmap already holds this frame.
  if (PostHooks() && !AFrame->hw_frames_ctx)
    PostHookProcess(HookConverter(AConverter, FVideoHookBitsPixel), *AFrame, AFrameNumber, pts, hooked);
  return 0;
}

bool TCustomFFmpeg::DoVideoHook(bool AInput, TFormatConverter &AConverter, TAVPicture &APicture, AVPixelFormat AFormat,
                                int AWidth, int AHeight, int32_t AFrameNumber, int64_t APts) {
  // Each direction has its own off flag. A failed conversion, a failed write-back or a handler's
  // stopHook sets it, and the hook is then skipped for later frames.
  std::atomic<bool> &off = AInput ? FInputVideoHookOff : FOutputVideoHookOff;
  bool hooked = AConverter.PictureToRGB(APicture.data, APicture.linesize, AFormat, AWidth, AHeight, true);
  bool stopHook = !hooked;
  if (!hooked) {
    FFLogWorker().Log(this, llError, AConverter.LastErrMsg());
  } else {
    // The handler may clear update to leave the frame as it was, and may set stopHook to turn the
    // hook off after this frame.
    bool update = true;
    try {
      (AInput ? FOnInputVideoHook : FOnOutputVideoHook)(this, &AConverter.Bitmap(), AFrameNumber, APts, update,
                                                        stopHook);
    } catch (const std::exception &e) {
      FFLogWorker().Log(this, llError, std::string("Error occurs VideoHook event: ") + e.what());
      update = false;
    } catch (...) {
      // nothing else may unwind through the libraries' threads
      FFLogWorker().Log(this, llError, "Error occurs VideoHook event: unknown exception");
      update = false;
    }
    // The bitmap is written back to the frame's planes through RGB, in the frame's own format.
    if (update) {
      if (!AConverter.BitmapToRGB() ||
          !AConverter.RGBToPicture(APicture.data, APicture.linesize, AFormat, AWidth, AHeight)) {
        FFLogWorker().Log(this, llError, AConverter.LastErrMsg());
        stopHook = true;
      }
    } else if (PostHooks()) {
      hooked = false; // the bitmap may no longer show the frame
    }
  }
  if (stopHook)
    off = true;
  return hooked;
}

void TCustomFFmpeg::SetPostHooks(TPostHooks AHooks) {
  std::shared_ptr<TPreviewer> closing;
  {
    TLock lock(FHookLock);
    // FPostHooksChanged makes the next PostHookProcess convert the frame again instead of reusing
    // the hooked bitmap.
    FPostHooks = AHooks;
    FPostHooksChanged = true;
    if (!(AHooks & phPreview))
      closing = std::move(FPreviewer);
  }
  // the window closes outside the lock (unless a paint still holds it: then after that)
}

std::shared_ptr<TPreviewer> TCustomFFmpeg::Previewer() {
  TLock lock(FHookLock);
  return FPreviewer;
}

// Read without FHookLock as a quick test; PostHookProcess takes the lock for the real decision.
TPostHooks TCustomFFmpeg::PostHooks() { return FPostHooks; }

void TCustomFFmpeg::PostHookProcess(TFormatConverter &AConverter, const AVFrame &AFrame, int32_t AFrameNumber,
                                    int64_t APts, bool AHooked) {
  // What the taps need is taken under the lock; the conversion, the handler and the
  // window's paint run outside it.
  TPostHooks hooks;
  bool changed;
  std::shared_ptr<TPreviewer> previewer;
  {
    TLock lock(FHookLock);
    hooks = FPostHooks;
    changed = FPostHooksChanged;
    FPostHooksChanged = false;
    const bool bitmap = (hooks & phBitmap) && FOnPreviewBitmap;
    if (!bitmap && !(hooks & phPreview))
      return;
    const int64_t now = ff::av_gettime_relative();
    // The taps are limited to one frame per FPreviewInterval; for example, with an interval of
    // 200,000 µs, a last tap at 1.0 s and now 1.1 s, the frame is skipped.
    if (now - FPreviewLastTime <= FPreviewInterval)
      return;
    FPreviewLastTime = now;
    // When both taps are on, the bitmap handler takes the frame and the window gets nothing; the
    // window is created on first use.
    if (!bitmap) {
      if (!FPreviewer)
        FPreviewer = std::make_shared<TPreviewer>();
      previewer = FPreviewer;
    }
  }
  bool converted = true;
  // The converter's bitmap is reused when the video hook already converted this frame and the hook
  // set has not changed since.
  if (!AHooked || changed)
    converted = AConverter.PictureToRGB(AFrame.data, AFrame.linesize, AVPixelFormat(AFrame.format), AFrame.width,
                                        AFrame.height, true);
  if (!converted)
    FFLogWorker().Log(this, llError, AConverter.LastErrMsg());
  TPostHooks removed = 0;
  if (!previewer) {
    if (converted)
      CallHook(*this, "PreviewBitmap", FOnPreviewBitmap, &AConverter.Bitmap(), AFrameNumber, APts);
    else
      removed = phBitmap;
  } else {
    // FPaintLock lets one paint run at a time across the task's threads.
    TLock paint(FPaintLock);
    if (!converted || !previewer->PaintFrame(AConverter.Bitmap(), AFrameNumber, APts))
      removed = phPreview; // the user closed the window, or there is nothing to show
  }
  // A tap that failed is switched off. The window is released only if it is still the current one,
  // since SetPostHooks may have replaced it.
  if (removed) {
    std::shared_ptr<TPreviewer> closing;
    TLock lock(FHookLock);
    FPostHooks &= ~removed;
    if (removed == phPreview && FPreviewer == previewer)
      closing = std::move(FPreviewer);
  }
}

void TCustomFFmpeg::OutputAudioTap(const void *AStream, AVFrame *AFrame, AVRational ATimeBase) {
  if (FOnOutputAudioHook && !FOutputAudioHookOff)
    CallHook(*this, "AudioHook", FOnOutputAudioHook, PtsMicroseconds(AFrame->pts, ATimeBase), AFrame,
             AFrame->linesize[0], AFrame->sample_rate, AFrame->ch_layout.nb_channels, AVSampleFormat(AFrame->format));
  // one stream plays: the first that comes here while the preview is on
  const void *none = nullptr;
  // The compare-exchange picks the first stream to arrive. Example: with no stream chosen, stream
  // A is stored and goes on; stream B then fails the exchange, finds A, and returns.
  if (FPreviewAudio && !FAudioPreviewStream.compare_exchange_strong(none, AStream) && none != AStream)
    return;
  // With the preview off no stream is stored, and only the chosen stream goes on, to close the
  // player.
  if (FAudioPreviewStream != AStream)
    return;
  bool opened;
  {
    TLock lock(FWaveLock);
    opened = FWavePlayer && FWavePlayer->GetOpened();
  }
  if (!FPreviewAudio) {
    if (opened)
      CloseAudioPreview(); // switched off while running
    return;
  }
  // Opening empties the buffer and resets FWaveCanWrite, so the first sound is written.
  if (!opened) {
    FWaveBuffer.Reset();
    if (OpenAudioPreview(*AFrame) < 0) {
      FPreviewAudio = false;
      return;
    }
    FWaveCanWrite = 0;
  }
  const uint8_t *data = nullptr;
  const int size = ResampleForPreview(*AFrame, data);
  if (size < 0) {
    FPreviewAudio = false;
    CloseAudioPreview();
    return;
  }
  // Sound is written while the player keeps up, meaning FWaveCanWrite is 0, or with rate emulation
  // on; otherwise this frame's sound is dropped.
  if (FWaveCanWrite == 0 || Frate_emu_on_the_fly == 1)
    FWaveBuffer.Write(data, size);
  // a stepping or paused task keeps its player paused
  if (FSuspended != 1 && FStep != 1)
    PauseAudioPreview(false);
}

int TCustomFFmpeg::OpenAudioPreview(const AVFrame &AFrame) {
  // The source parameters are reset, so the next ResampleForPreview rebuilds the resampler for the
  // first frame it gets.
  ff::av_channel_layout_uninit(&FAudioParam.ch_layout);
  FAudioParam.format = AV_SAMPLE_FMT_NONE;
  FAudioParam.sample_rate = -1;
  FAudioParam.swr_ctx.reset();
  // mono, stereo, quad and 5.1 are played as stereo; other layouts as they are
  ff::av_channel_layout_uninit(&FDesireAudioParam.ch_layout);
  const int channels = AFrame.ch_layout.nb_channels;
  // For example, a 6-channel frame plays as stereo and an 8-channel frame keeps its own layout;
  // the target is always S16 at the frame's rate.
  int ret = channels == 1 || channels == 2 || channels == 4 || channels == 6
                ? (ff::av_channel_layout_default(&FDesireAudioParam.ch_layout, 2), 0)
                : ff::av_channel_layout_copy(&FDesireAudioParam.ch_layout, &AFrame.ch_layout);
  if (ret < 0)
    return ret;
  FDesireAudioParam.sample_rate = AFrame.sample_rate;
  FDesireAudioParam.format = AV_SAMPLE_FMT_S16;

  TFF_AudioSpec wanted{};
  wanted.freq = AFrame.sample_rate;
  wanted.format = 0x8010;
  wanted.channels = uint8_t(FDesireAudioParam.ch_layout.nb_channels);
  // The player takes a plain function; userdata carries the task into it.
  wanted.callback = [](void *AUserData, uint8_t *ABuffer, int ALength) {
    static_cast<TCustomFFmpeg *>(AUserData)->ReadAudioPreview(ABuffer, ALength);
  };
  wanted.userdata = this;
  TLock lock(FWaveLock);
  // Cleared so that ReadAudioPreview reads the buffer again instead of giving silence.
  FWaveClosing = false;
  if (!FWavePlayer)
    FWavePlayer = std::make_unique<TWavePlayer>();
  if (!FWavePlayer->Open(wanted, nullptr)) {
    FFLogWorker().Log(this, llError, "WaveOpen() failed: " + FWavePlayer->LastErrMsg());
    return AVERROR(EIO);
  }
  return 0;
}

// Returns the byte count of preview sound and points AData at it, or a negative error. FAudioParam
// tracks the source format, and any change drops the resampler so it is rebuilt.
int TCustomFFmpeg::ResampleForPreview(const AVFrame &AFrame, const uint8_t *&AData) {
  const AVSampleFormat format = AVSampleFormat(AFrame.format);
  if (ff::av_channel_layout_compare(&AFrame.ch_layout, &FAudioParam.ch_layout) ||
      AFrame.sample_rate != FAudioParam.sample_rate || format != FAudioParam.format) {
    FAudioParam.swr_ctx.reset();
    ff::av_channel_layout_uninit(&FAudioParam.ch_layout);
    int ret = ff::av_channel_layout_copy(&FAudioParam.ch_layout, &AFrame.ch_layout);
    if (ret < 0)
      return ret;
    FAudioParam.sample_rate = AFrame.sample_rate;
    FAudioParam.format = format;
  }
  const TAudioParam &want = FDesireAudioParam;
  const int bytes = ff::av_get_bytes_per_sample(want.format);
  if (!ff::av_channel_layout_compare(&FAudioParam.ch_layout, &want.ch_layout) &&
      FAudioParam.sample_rate == want.sample_rate && FAudioParam.format == want.format) {
    // packed 16-bit already: the samples themselves, without the plane's padding
    AData = AFrame.data[0];
    // Example: 1024 stereo S16 samples give 1024 * 2 * 2 = 4096 bytes.
    return AFrame.nb_samples * want.ch_layout.nb_channels * bytes;
  }
  if (!FAudioParam.swr_ctx) {
    SwrContext *swr = nullptr;
    int ret = ff::swr_alloc_set_opts2(&swr, &want.ch_layout, want.format, want.sample_rate, &FAudioParam.ch_layout,
                                      FAudioParam.format, FAudioParam.sample_rate, 0, nullptr);
    FAudioParam.swr_ctx.reset(swr);
    if (ret < 0 || !swr) {
      FFLogWorker().Log(this, llError, "swr_alloc_set_opts2() failed: " + ErrorText(ret < 0 ? ret : AVERROR(ENOMEM)));
      return ret < 0 ? ret : AVERROR(ENOMEM);
    }
    if ((ret = ff::swr_init(swr)) < 0) {
      FFLogWorker().Log(this, llFatal, "swr_init() failed");
      FAudioParam.swr_ctx.reset();
      return ret;
    }
    FFLogWorker().Log(this, llInfo,
                      FormatText("need resample %d Hz %s %d channels to %d Hz %s %d channels for audio preview",
                                 FAudioParam.sample_rate, UnknownIfNull(ff::av_get_sample_fmt_name(FAudioParam.format)),
                                 FAudioParam.ch_layout.nb_channels, want.sample_rate,
                                 UnknownIfNull(ff::av_get_sample_fmt_name(want.format)), want.ch_layout.nb_channels));
  }
  // Room for the rescaled count plus 256; for example, 1024 samples at 44,100 Hz to 48,000 Hz give
  // 1114 + 256 = 1370.
  const int outCount = int(int64_t(AFrame.nb_samples) * want.sample_rate / FAudioParam.sample_rate + 256);
  const int size = ff::av_samples_get_buffer_size(nullptr, want.ch_layout.nb_channels, outCount, want.format, 0);
  if (size < 0)
    return size;
  // The buffer only grows, and it is reallocated only when a larger size is needed.
  if (unsigned(size) > FResampledSize) {
    FResampledBuffer.reset(static_cast<uint8_t *>(ff::av_malloc(size_t(size))));
    FResampledSize = FResampledBuffer ? unsigned(size) : 0;
    if (!FResampledBuffer) {
      FFLogWorker().Log(this, llError, "av_fast_malloc() failed");
      return AVERROR(ENOMEM);
    }
  }
  uint8_t *out = FResampledBuffer.get();
  const int converted = ff::swr_convert(FAudioParam.swr_ctx.get(), &out, outCount,
                                        const_cast<const uint8_t **>(AFrame.extended_data), AFrame.nb_samples);
  if (converted < 0) {
    FFLogWorker().Log(this, llError, "swr_convert() failed: " + ErrorText(converted));
    return converted;
  }
  // Filling all outCount places suggests the output buffer ran out before all the input was
  // converted.
  if (converted == outCount)
    FFLogWorker().Log(this, llWarning, "warning: audio buffer is probably too small");
  AData = out;
  return converted * want.ch_layout.nb_channels * bytes;
}

void TCustomFFmpeg::CloseAudioPreview() {
  // Set before taking the lock, so the player's callback stops reading and gives silence while the
  // player closes.
  FWaveClosing = true;
  {
    TLock lock(FWaveLock);
    if (FWavePlayer)
      FWavePlayer->Close();
  }
  FWaveBuffer.Reset();
}

void TCustomFFmpeg::PauseAudioPreview(bool APause) {
  TLock lock(FWaveLock);
  if (!FWavePlayer || !FWavePlayer->GetOpened())
    return;
  if (APause)
    FWavePlayer->Pause();
  else
    FWavePlayer->Resume();
}

// The player's callback fills ALength bytes from the buffer, polling every 10 ms while it is
// empty. It gives silence once the task has ended, stopped or finished, or the preview is off or
// closing.
void TCustomFFmpeg::ReadAudioPreview(uint8_t *ABuffer, int ALength) {
  while (ALength > 0) {
    if (FTerminated || FFinished || FBroken || !FPreviewAudio || FWaveClosing) {
      memset(ABuffer, 0, size_t(ALength));
      break;
    }
    if (FWaveBuffer.IsEmpty()) {
      FWaveCanWrite = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const int n = FWaveBuffer.Read(ABuffer, ALength);
    if (n <= 0) {
      memset(ABuffer, 0, size_t(ALength));
      break;
    }
    ABuffer += n;
    ALength -= n;
  }
  // While the player keeps up the encoder side adds sound (FWaveCanWrite 0); a backlog
  // that lasts 8 calls is dropped, which bounds the preview's delay.
  if (++FWaveCanWrite > 7) {
    FWaveBuffer.Discard(FWaveBuffer.DataSize());
    FWaveCanWrite = 0;
  } else if (FWaveBuffer.DataSize() < 8192) {
    FWaveCanWrite = 0;
  }
}
