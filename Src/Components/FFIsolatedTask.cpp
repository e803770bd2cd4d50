#include "FFIsolatedTask.h"

#include "CmdUtils.h"
#include "FFLoad.h"
#include "FFLog.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The descriptors the child finds its pipes on.
constexpr int ChildCommandFd = 3;
constexpr int ChildEventFd = 4;


void CloseFd(int &AFd) {
  if (AFd >= 0)
    close(AFd);
  AFd = -1;
}

} // namespace

std::string DefaultIsolateProgram() {
  try {
    std::string beside = ProgramFolder() + "roderuz";
    if (access(beside.c_str(), X_OK) == 0)
      return beside;
  } catch (const std::exception &) {
    // no program folder to be found: the installed program
  }
  return TELVANE_INSTALL_PREFIX "/bin/roderuz";
}

std::string IsolationRefusal(const TEventOptions *AEventOptions, bool APreviewAudio, bool APreviewVideo,
                             bool APreviewBitmap, const std::string &ACommand) {
  std::string what;
  if (AEventOptions) {
    const std::pair<bool, const char *> hooks[] = {{AEventOptions->AudioInputHook, "AudioInputHook"},
                                                   {AEventOptions->AudioOutputHook, "AudioOutputHook"},
                                                   {AEventOptions->VideoInputHook, "VideoInputHook"},
                                                   {AEventOptions->VideoOutputHook, "VideoOutputHook"},
                                                   {AEventOptions->FrameInputHook, "FrameInputHook"},
                                                   {AEventOptions->FrameOutputHook, "FrameOutputHook"}};
    for (const auto &[on, name] : hooks)
      if (on && what.empty())
        what = FormatText("the frame hook %s", name);
  }
  if (what.empty() && APreviewVideo)
    what = "the preview window (PreviewVideo)";
  if (what.empty() && APreviewBitmap)
    what = "the preview bitmaps (PreviewBitmap)";
  if (what.empty() && APreviewAudio)
    what = "the audio preview (PreviewAudio)";
  if (what.empty()) {
    // The pack's own formats (the frame output adapter's) live in this process only.
    TCommandArgs args;
    if (SplitCommandString(ACommand, args) >= 0)
      for (int i = 0; i + 1 < args.argc() && what.empty(); i++) {
        const char *name = args.argv()[i + 1];
        if (strcmp(args.argv()[i], "-f") == 0 && (FindMuxer(name) || FindDemuxer(name)))
          what = FormatText("the format '%s', which lives in this process (the frame output adapter's)", name);
      }
  }
  return what.empty() ? what : "IsolateTasks: " + what + " cannot reach a task that runs in a process of its own.";
}

// ---- Host ----

TFFIsolatedTask::TFFIsolatedTask(TFFBaseComponent *AParent, TIsolation AIsolation)
    : TFFmpeg(AParent), FIsolation(std::move(AIsolation)) {}

TFFIsolatedTask::~TFFIsolatedTask() {
  Stop(true);
  WaitForEnd();
  // a child that parsed and never ran ends at once
  if (FPid > 0) {
    FControl.Send(EncodeStop(true));
    FControl.Close();
    Reap();
  }
  CloseFd(FEvents);
}

TPipeSettings TFFIsolatedTask::CurrentSettings() {
  TPipeSettings settings;
  settings.StatsPeriod = StatsPeriod();
  settings.ReadTimeout = FReadTimeout;
  settings.WriteTimeout = FWriteTimeout;
  settings.ThreadShare = FThreadShare;
  settings.RateEmu = Frate_emu_on_the_fly != 0;
  settings.LogLevel = FFLogWorker().LogLevel();
  return settings;
}

int TFFIsolatedTask::Reap() {
  int status = 0;
  const pid_t pid = FPid;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  FPid = 0;
  return status;
}

std::string TFFIsolatedTask::EndText(int AStatus) const {
  std::string text;
  if (WIFSIGNALED(AStatus)) {
    const char *name = sigdescr_np(WTERMSIG(AStatus)); // strsignal's text, safe with threads
    text = FormatText("The task's process ended with signal %d (%s).", WTERMSIG(AStatus), name ? name : "unknown");
  } else
    text = FormatText("The task's process ended with exit status %d before its task ended.", WEXITSTATUS(AStatus));
  if (FIsolation.MaxMemory > 0)
    text += FormatText(" It may have gone past its memory limit of %s.", SizeText(FIsolation.MaxMemory).c_str());
  return text;
}

void TFFIsolatedTask::ForwardLog(const TPipeRecord &ARecord) {
  TPipeLog line;
  if (Decode(ARecord, line) && line.Level >= llQuiet && line.Level <= llTrace)
    FFLogWorker().Log(nullptr, TLogLevel(line.Level), line.Text);
}

int TFFIsolatedTask::ParseOptions(const std::string &ACmd) {
  // the child filtered its lines by the task's level already: every one passes here
  TThreadLogScope forwarding(FLogTaskIndex, AV_LOG_TRACE);
  auto fail = [&](int ACode, const std::string &AText) {
    FFLogWorker().Log(this, llError, AText);
    SetLastErrMsg(AText);
    return ACode;
  };
  if (FPid > 0 || FParsed)
    return fail(AVERROR(EINVAL), "The task has been parsed already.");
  if (ACmd.size() > MaxRecordSize / 2)
    return fail(AVERROR(E2BIG), "The command line is too long for a task in a process of its own.");
  const std::string program = FIsolation.Program.empty() ? DefaultIsolateProgram() : FIsolation.Program;
  const std::string folder = FFLoader().LibraryPath();
  std::vector<std::string> args = {program};
  if (!folder.empty())
    args.insert(args.end(), {"--libav", folder});
  if (FIsolation.MaxMemory > 0)
    args.insert(args.end(), {"--max-memory", std::to_string(FIsolation.MaxMemory)});
  args.insert(args.end(), {"--isolate-child", std::to_string(ChildCommandFd), std::to_string(ChildEventFd)});
  std::vector<char *> argv;
  for (std::string &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Stream sockets, so that writing to a child that died is an error and not SIGPIPE.
  // Every end is close-on-exec, so that no other child keeps a connection open; the
  // child's two ends are moved above the descriptors they will have there before they are
  // put in place, and everything else above them is closed in the child.
  int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toChild) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fromChild) != 0) {
    const int err = errno;
    for (int fd : {toChild[0], toChild[1]})
      if (fd >= 0)
        close(fd);
    return fail(AVERROR(err), FormatText("Cannot connect to the task's process: %s", SystemErrorText(err).c_str()));
  }
  int childIn = fcntl(toChild[0], F_DUPFD_CLOEXEC, 10), childOut = fcntl(fromChild[1], F_DUPFD_CLOEXEC, 10);
  CloseFd(toChild[0]);
  CloseFd(fromChild[1]);
  int err = childIn < 0 || childOut < 0 ? errno : 0;
  pid_t pid = 0;
  if (!err) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childIn, ChildCommandFd);
    posix_spawn_file_actions_adddup2(&actions, childOut, ChildEventFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, ChildEventFd + 1);
    posix_spawnattr_init(&attr);
    // A process group of its own: a terminal's interrupt reaches the host, which stops
    // the task through the pipe; signals take their default actions, none is blocked.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT})
      sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    err = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  CloseFd(childIn);
  CloseFd(childOut);
  if (err) {
    CloseFd(toChild[1]);
    CloseFd(fromChild[0]);
    return fail(AVERROR(err),
                FormatText("Cannot start the task's process %s: %s", program.c_str(), SystemErrorText(err).c_str()));
  }
  FPid = pid;
  FControl.Reset(toChild[1]);
  FEvents = fromChild[0];
  FSent = CurrentSettings();
  FControl.Send(EncodeRecord(FSent));
  FControl.Send(EncodeCommand(ACmd));

  // The child's lines until its answer.
  TPipeParsed parsed;
  for (;;) {
    TPipeRecord record;
    const int ret = ReadRecord(FEvents, record);
    if (ret == 0 && record.Type == ptLog) {
      ForwardLog(record);
      continue;
    }
    if (ret == 0 && Decode(record, parsed))
      break;
    // it ended, or it speaks no sense: it ends now
    if (ret != AVERROR_EOF)
      kill(FPid, SIGKILL);
    FControl.Close();
    const int status = Reap();
    CloseFd(FEvents);
    return fail(-1, ret == AVERROR_EOF ? EndText(status) : "The task's process sent a damaged record.");
  }
  FLogLevel = parsed.LogLevel;
  if (parsed.Result < 0) {
    FControl.Close();
    Reap();
    CloseFd(FEvents);
    SetLastErrMsg(parsed.Message);
    return parsed.Result;
  }
  FNewOutputs = std::move(parsed.NewOutputs);
  FInputs = std::move(parsed.Inputs);
  FOutputs = std::move(parsed.Outputs);
  FParsed = true;
  return 0;
}

int TFFIsolatedTask::TranscodeLoop() {
  // the child filtered its lines by the task's level already: every one passes here
  TThreadLogScope forwarding(FLogTaskIndex, AV_LOG_TRACE);
  FSent = CurrentSettings();
  FControl.Send(EncodeRecord(FSent));
  FControl.Send(EncodeRecord(ptRun));
  TPipeTerminated end;
  bool ended = false, damaged = false;
  for (;;) {
    TPipeRecord record;
    const int ret = ReadRecord(FEvents, record);
    if (ret < 0) {
      damaged = ret != AVERROR_EOF;
      break;
    }
    TPipeProgress progress;
    if (record.Type == ptLog)
      ForwardLog(record);
    else if (Decode(record, progress)) {
      if (FOnProgress)
        FOnProgress(this, progress.FileIndex, progress.FrameNumber, progress.FPS, progress.Quality, progress.BitRate,
                    progress.CurrentSize, progress.CurrentDuration, progress.TotalDuration);
    } else if (!ended && Decode(record, end)) {
      // the child ends once its pipe from here is closed
      ended = true;
      FControl.Close();
    } else {
      damaged = true;
      break;
    }
    // Settings changed during the run reach the child with its next record.
    if (const TPipeSettings now = CurrentSettings(); !ended && !(now == FSent)) {
      FSent = now;
      FControl.Send(EncodeRecord(now));
    }
  }
  if (damaged)
    kill(FPid, SIGKILL);
  FControl.Close();
  const int status = Reap();
  CloseFd(FEvents);
  FParsed = false;
  if (ended && !damaged) {
    if (end.Exception) {
      const std::string memory = ErrorText(AVERROR(ENOMEM));
      if (FIsolation.MaxMemory > 0 && end.Message.find(memory) != std::string::npos)
        throw std::runtime_error(FormatText("The task's process went past its memory limit of %s: %s",
                                            SizeText(FIsolation.MaxMemory).c_str(),
                                            end.Message.substr(0, end.Message.find('\r')).c_str()));
      // the child logged it already
      SetFatalMessage(end.Message, 0);
    } else if (!end.Finished)
      FBroken = true;
    return 0;
  }
  // The child died: what it was creating is half written.
  for (const std::string &path : FNewOutputs) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      unlink(path.c_str());
  }
  throw std::runtime_error(damaged ? "The task's process sent a damaged record." : EndText(status));
}

int TFFIsolatedTask::FileCount(bool AOutput) const { return int((AOutput ? FOutputs : FInputs).size()); }

std::string TFFIsolatedTask::FileUrl(bool AOutput, int AIndex) const {
  const std::vector<std::string> &urls = AOutput ? FOutputs : FInputs;
  return AIndex >= 0 && size_t(AIndex) < urls.size() ? urls[size_t(AIndex)] : "";
}

void TFFIsolatedTask::Stop(bool AWaitForStop) {
  if (!Converting())
    return;
  FBroken = true;
  FControl.Send(EncodeStop(false));
  if (AWaitForStop)
    WaitForEnd();
}

void TFFIsolatedTask::Pause() {
  if (Converting() && !FBroken)
    FControl.Send(EncodeRecord(ptPause));
}

void TFFIsolatedTask::Resume() {
  if (Converting())
    FControl.Send(EncodeRecord(ptResume));
}

void TFFIsolatedTask::Step() {
  if (Converting() && !FBroken)
    FControl.Send(EncodeRecord(ptStep));
}

// ---- Child ----

namespace {

// The child's one task: the encoder component running it, and what the host is told.
class TIsolatedChild {
public:
  explicit TIsolatedChild(int AEventFd) : FEvents(AEventFd) {}
  // The log worker outlives the child's parts: its handler goes first.
  ~TIsolatedChild() { FFLogWorker().SetOnLog(nullptr); }
  TIsolatedChild(const TIsolatedChild &) = delete;
  TIsolatedChild &operator=(const TIsolatedChild &) = delete;

  int Run(int ACommandFd, const std::string &ALibFolder) {
    FFLogWorker().SetTriggerEventInMainThread(false);
    FEncoder.SetTriggerEventInMainThread(false);
    if (!FEncoder.LoadAVLib(ALibFolder))
      return Answer(TPipeParsed{-1, FEncoder.LastErrMsg(), ThreadLogLevelUnset, {}, {}, {}});
    // The host adds time, thread, task index and level to each line.
    FFLogWorker().SetLogWithTime(false);
    FFLogWorker().SetLogWithThreadID(false);
    FFLogWorker().SetLogWithTaskIndex(false);
    FFLogWorker().SetLogFlags(FFLogWorker().LogFlags() & ~AV_LOG_PRINT_LEVEL);
    FFLogWorker().SetOnLog([this](TObject *, uint32_t, int32_t ATaskIndex, TLogLevel ALevel, const std::string &AText) {
      FEvents.Send(EncodeRecord(TPipeLog{int32_t(ALevel), ATaskIndex, AText}));
    });
    std::string command;
    TPipeRecord record;
    for (;;) {
      if (ReadRecord(ACommandFd, record) < 0)
        return 1; // the host went away before it said what to run
      if (DecodeCommand(record, command))
        break;
      Apply(record);
    }
    const int ret = FEncoder.AddTask(command);
    TPipeParsed parsed{ret, FEncoder.LastErrMsg(), ThreadLogLevelUnset, {}, {}, {}};
    if (TFFmpeg *task = FEncoder.FFmpegs(0)) {
      parsed.LogLevel = task->FLogLevel;
      parsed.NewOutputs = NewOutputs(*task);
      for (bool output : {false, true})
        for (int i = 0; i < task->FileCount(output); i++)
          (output ? parsed.Outputs : parsed.Inputs).push_back(task->FileUrl(output, i));
    }
    if (ret < 0)
      return Answer(parsed) == 0 && ret == AVERROR_EXIT ? 0 : 1;
    Answer(parsed);

    FEncoder.SetOnProgress([this](TCustomEncoder *, TProgressInfo *AInfo) {
      FEvents.Send(
          EncodeRecord(TPipeProgress{AInfo->FileIndex, AInfo->FrameNumber, AInfo->FPS, AInfo->Quality, AInfo->BitRate,
                                     AInfo->CurrentSize, AInfo->CurrentDuration, AInfo->TotalDuration}));
    });
    FEncoder.SetOnTerminate([this](TCustomEncoder *, const TTerminateInfo &AInfo) {
      if (AInfo.TaskIndex >= 0) {
        // the task's lines come before its end
        FFLogWorker().WaitForDelivery(5000);
        FExitCode = AInfo.Exception ? 1 : 0;
        FEvents.Send(EncodeRecord(TPipeTerminated{AInfo.Finished, AInfo.Exception, FExitCode, AInfo.ExceptionMsg}));
        return;
      }
      TLock lock(FDoneLock);
      FDone = true;
      FDoneCond.notify_all();
    });
    // Run control that comes before the run (the host's run record and its control
    // records travel on their threads) is kept for its start: the last one counts.
    TPipeRecord pending{ptResume, {}};
    bool running = false;
    for (;;) {
      if (ReadRecord(ACommandFd, record) < 0) {
        // the host is gone (or has seen the task's end): a task still running stops
        if (!running)
          return 0;
        FEncoder.Stop(false);
        break;
      }
      if (running || record.Type == ptSettings) {
        Apply(record);
        continue;
      }
      if (record.Type != ptRun) {
        pending = record;
        continue;
      }
      running = true;
      FEncoder.Start(1);
      Apply(pending);
    }
    TLock lock(FDoneLock);
    FDoneCond.wait(lock, [&]() REQUIRES(FDoneLock) { return FDone; });
    return FExitCode;
  }

private:
  int Answer(const TPipeParsed &AParsed) {
    FFLogWorker().WaitForDelivery(5000);
    return FEvents.Send(EncodeRecord(AParsed)) ? 0 : 1;
  }

  // Settings and run control from the host.
  void Apply(const TPipeRecord &ARecord) {
    TPipeSettings settings;
    bool abort = false;
    if (Decode(ARecord, settings)) {
      // Only what changed: the task's own command line (-stats_period) keeps its say.
      const bool all = !FSettingsGot;
      FSettingsGot = true;
      if (all || settings.StatsPeriod != FSettings.StatsPeriod)
        FEncoder.SetProgressInterval(int(settings.StatsPeriod / 1000));
      if (all || settings.ReadTimeout != FSettings.ReadTimeout)
        FEncoder.SetReadTimeout(settings.ReadTimeout);
      if (all || settings.WriteTimeout != FSettings.WriteTimeout)
        FEncoder.SetWriteTimeout(settings.WriteTimeout);
      if (all || settings.ThreadShare != FSettings.ThreadShare)
        FEncoder.SetCpuBudget(settings.ThreadShare);
      if (all || settings.RateEmu != FSettings.RateEmu)
        FEncoder.SetFrameRateEmulation(settings.RateEmu);
      if (settings.LogLevel >= llQuiet && settings.LogLevel <= llTrace)
        FFLogWorker().SetLogLevel(TLogLevel(settings.LogLevel));
      FSettings = settings;
    } else if (ARecord.Type == ptPause)
      FEncoder.Pause();
    else if (ARecord.Type == ptResume)
      FEncoder.Resume();
    else if (ARecord.Type == ptStep)
      FEncoder.Step();
    else if (DecodeStop(ARecord, abort)) {
      if (abort)
        _exit(1);
      FEncoder.Stop(false);
    }
  }

  // The task's local output files that do not exist yet: its run creates them.
  static std::vector<std::string> NewOutputs(const TFFmpeg &ATask) {
    std::vector<std::string> outputs;
    char cwd[PATH_MAX];
    const std::string here = getcwd(cwd, sizeof(cwd)) ? std::string(cwd) + "/" : "";
    for (const TOutputFilePtr &of : ATask.Foutput_files) {
      const char *path = of->ctx && !(of->ctx->oformat->flags & AVFMT_NOFILE) ? FileUrlPath(of->url.c_str()) : nullptr;
      struct stat st {};
      if (path && *path && strcmp(path, "-") != 0 && stat(path, &st) != 0 && errno == ENOENT)
        outputs.push_back(path[0] == '/' ? std::string(path) : here + path);
    }
    return outputs;
  }

  TPipeSender FEvents;
  TRORoderuz FEncoder;
  TPipeSettings FSettings; // the last settings the host sent (main thread)
  bool FSettingsGot = false;
  TMutex FDoneLock;
  TCondition FDoneCond;
  bool FDone GUARDED_BY(FDoneLock) = false;
  int FExitCode = 0;
};

} // namespace

int IsolatedChildMain(int ACommandFd, int AEventFd, const std::string &ALibFolder, int64_t AMaxMemory) {
  signal(SIGPIPE, SIG_IGN);
  if (AMaxMemory > 0) {
    const struct rlimit limit { rlim_t(AMaxMemory), rlim_t(AMaxMemory) };
    setrlimit(RLIMIT_AS, &limit);
  }
  int status;
  {
    TIsolatedChild child(AEventFd);
    status = child.Run(ACommandFd, ALibFolder);
  }
  close(ACommandFd);
  return status;
}
