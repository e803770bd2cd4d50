// Whole-task runs for the engine's tests: parse a command line, run the task to its end in
// the calling thread, and keep what it said. Used from one test thread at a time (the
// log collector it installs is process-wide).
#pragma once

#include "FFLog.h"

#include <string>

struct TTaskResult {
  int Parse = 0;          // ParseOptions' result
  std::string LastErrMsg; // after parsing
  bool Fatal = false;     // the run ended with a fatal error
  std::string Log;        // every line at or above the collector's level, the run's too
};

// Parses ACmd and, when that succeeds, runs the task to its end in this thread.
TTaskResult RunTask(const std::string &ACmd, TLogLevel ALevel = llVerbose);
