/*
 * Parses and runs one task synchronously, capturing the log.
 */
#include "TaskRun.h"

#include "FFmpeg.h"
#include "LogCollector.h"

TTaskResult RunTask(const std::string &ACmd, TLogLevel ALevel) {
  TLogCollector log(ALevel);
  TTaskResult r;
  {
    TCustomFFmpeg task;
    r.Parse = task.ParseOptions(ACmd);
    r.LastErrMsg = task.LastErrMsg();
    if (r.Parse == 0) {
      task.StartConvert(false);
      r.Fatal = task.FatalException();
    }
  }
  // Read after the task's scope has closed, so lines logged while it is destroyed are kept too.
  r.Log = log.Text();
  return r;
}
