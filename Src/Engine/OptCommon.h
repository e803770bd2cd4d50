// Help, the listing and version options of the engine, and the option entries common to
// every task's table; the listings and the version text themselves are built by the
// library layer (FFListing). Called on the thread that parses a task's command line.
// Texts are built per call and handed to the log worker as one entry; help output of the
// libraries is captured for the calling thread only, so lines of other threads never mix
// into it.
#pragma once

#include "CmdUtils.h"
#include "FFListing.h"

#include <string>
#include <vector>

// While an instance lives on a thread, the library log lines of that thread at info
// level or more important are collected instead of logged; the outermost instance logs
// the collected text as one entry when it ends. Other threads are not affected.
class THelpCapture {
public:
  THelpCapture();
  ~THelpCapture();
  THelpCapture(const THelpCapture &) = delete;
  THelpCapture &operator=(const THelpCapture &) = delete;
};

// Logs the usage text as one entry (into the open capture, when there is one).
void ShowUsage();

// The default help: usage, the getting-help text and the sections of ATable; ATopic
// "long" adds the advanced sections, "full" also the libraries' option lists. Logged
// as one entry.
void ShowHelpDefault(const TOptionDef *ATable, const char *ATopic);

// The help section AMsg: the entries of ATable that have every flag of AReqFlags and none
// of ARejFlags (nothing when none has).
void ShowHelpOptions(const TOptionDef *ATable, const char *AMsg, uint32_t AReqFlags, uint32_t ARejFlags);
// The options of AClass and of its child classes that have AFlags.
void ShowHelpChildren(const AVClass *AClass, int AFlags);

// Handlers (TOptionFunc). ShowHelp: -h, -?, -help, --help; a topic "decoder=", "encoder=",
// "demuxer=", "muxer=", "protocol=", "filter=" or "bsf=" shows that component, anything
// else goes to the options context's show_help_default. ShowListing: -version and the
// listings, selected by the option name, and -sources / -sinks with their device
// argument. ShowHWAccels: -hwaccels.
int ShowHelp(void *AOptCtx, const char *AOpt, const char *AArg);
int ShowListing(void *AOptCtx, const char *AOpt, const char *AArg);
int ShowHWAccels(void *AOptCtx, const char *AOpt, const char *AArg);

// -max_alloc, -cpuflags and -cpucount change state of the whole process that every task
// shares (the allocation limit, the CPU flags, the CPU count): set by one task, they would
// apply to all. So a task may use them only while it is the process's only task (else it
// is refused with a message naming the option), and while such a task exists no other
// task can be added; when it is freed the libraries' defaults return. The handlers and
// the registry of tasks share one process-wide lock; any thread.
void ProcessSettingsAddTask(const TObject *ATask);
void ProcessSettingsRemoveTask(const TObject *ATask);
// 0, or AVERROR(EBUSY) (logged) when another task holds a process-wide setting.
int ProcessSettingsCheck(const TObject *ATask);
int OptMaxAllocShared(void *AOptCtx, const char *AOpt, const char *AArg);
int OptCpuFlagsShared(void *AOptCtx, const char *AOpt, const char *AArg);
int OptCpuCountShared(void *AOptCtx, const char *AOpt, const char *AArg);

// The options every task's table starts with: help, listings, log level, report and the
// process-wide settings above; ended by an entry without a name.
constexpr int CommonOptionCount = 28;
extern const TOptionDef CommonOptions[CommonOptionCount + 1];
