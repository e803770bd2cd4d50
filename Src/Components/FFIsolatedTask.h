// Tasks in a process of their own (the encoder component's IsolateTasks): a crash inside
// a codec then ends that task only. TFFIsolatedTask is the host's side of such a task:
// its parse starts a child program (roderuz --isolate-child, with posix_spawn: no shell,
// the arguments as a vector) that parses and runs the task's command line, and the two
// speak the task pipe (TaskPipe.h). The child's progress and log lines reach the host's
// callbacks and log worker as an in-process task's do, its end becomes the task's end;
// Pause, Resume, Step and Stop are forwarded. A child that dies ends its task with "The
// task's process ended with signal N (name)." and the output files the task was about to
// create are removed (files that existed before are left as they are). IsolatedChildMain
// is the child's side, which a program calls for its --isolate-child mode.
//
// The child program: the encoder component's IsolateProgram when set, else
// DefaultIsolateProgram(): "roderuz" next to the program file when it is there (the
// build's and an installed pack's programs), else the installed pack's
// <prefix>/bin/roderuz. The child loads the media libraries from the host's library
// folder (FFLoader().LibraryPath()). With a memory limit the child's address space is
// limited to it (RLIMIT_AS) before it loads anything; a task that fails or dies with the
// limit set is reported as having gone past it.
//
// What cannot cross the process boundary is refused when the task is added
// (IsolationRefusal): frame hooks, the previews (window, bitmap, sound) and the pack's own
// formats (the frame output adapter's). OnBeforeFindStreamInfo is not raised for an
// isolated task, whose inputs are opened in the child: the component's InputCount,
// OutputCount, InputFilenames and OutputFilenames tell what the child reported, but it
// has no format contexts (InputFiles, OutputFiles) and no decoder components.
//
// Threads: the controlling thread parses (starting the child and waiting for its
// answer) and calls the run control; the task's thread runs TranscodeLoop, which reads
// the child's records until its end. The control connection (FControl) takes records from any
// thread; the child's process id and its event descriptor are set by the parse and only
// read afterwards, until the run's end or the destructor reaps the child.
// Ownership: the task owns its child process (reaped before the run ends, or ended and
// reaped by the destructor) and both connection ends it keeps.
#pragma once

#include "FFEncodeTasks.h"
#include "TaskPipe.h"

#include <sys/types.h>

// How isolated tasks are started.
struct TIsolation {
  std::string Program;   // the child program; empty: DefaultIsolateProgram()
  int64_t MaxMemory = 0; // the child's address-space limit in bytes; 0: none
};

// roderuz next to the program file when it is there, else the installed one.
std::string DefaultIsolateProgram();

// Why a task cannot run in a process of its own, naming what stands in the way; empty
// when it can. ACommand is the task's command line.
std::string IsolationRefusal(const TEventOptions *AEventOptions, bool APreviewAudio, bool APreviewVideo,
                             bool APreviewBitmap, const std::string &ACommand);

class TFFIsolatedTask : public TFFmpeg {
public:
  TFFIsolatedTask(TFFBaseComponent *AParent, TIsolation AIsolation);
  // Ends a run first (as TFFmpeg does), then ends a child that never ran.
  ~TFFIsolatedTask() override;

  // Starts the child, hands it the command line and waits for its parse: 0, or a
  // negative error with the child's messages (or why it could not start or ended) in
  // LastErrMsg.
  int ParseOptions(const std::string &ACmd) override;
  void Stop(bool AWaitForStop) override;
  void Pause() override;
  void Resume() override;
  void Step() override;
  // The child's process id (0 when none runs).
  pid_t ChildPid() const { return FPid; }
  // What the child told of the task's files (set by the parse, then only read).
  int FileCount(bool AOutput) const override;
  std::string FileUrl(bool AOutput, int AIndex) const override;

protected:
  int TranscodeLoop() override;
  bool HasOutputs() const override { return FParsed; }

private:
  TPipeSettings CurrentSettings();
  // Reaps the child (waiting for its end): its wait status.
  int Reap();
  // Why the child ended without a termination record, from its wait status.
  std::string EndText(int AStatus) const;
  // Forwards one log record to the host's log worker.
  void ForwardLog(const TPipeRecord &ARecord);

  const TIsolation FIsolation;
  TPipeSender FControl; // host to child
  int FEvents = -1;     // child to host (read end, owned)
  std::atomic<pid_t> FPid{0};
  bool FParsed = false; // the child parsed the task and waits for its run
  std::vector<std::string> FNewOutputs;
  std::vector<std::string> FInputs, FOutputs; // the files' URLs
  TPipeSettings FSent;                        // the settings the child has (task's thread)
};

// The child's side: `<program> --isolate-child <command fd> <event fd>`, with the
// library folder and the memory limit (bytes, 0 none) its caller took from the
// arguments after them. Reads the settings and the command line, parses the task and
// answers, runs it when told, forwards its progress, log lines and end, and follows the
// run control until its task has ended. Returns the process's exit status.
int IsolatedChildMain(int ACommandFd, int AEventFd, const std::string &ALibFolder, int64_t AMaxMemory);
