// Process-wide log worker: receives every log line of the libraries (as their log
// callback) and of the pack, and delivers finished lines to the log file and OnLog.
// Any thread may log; delivery happens on the log thread (or the producing thread in
// synchronous mode), with OnLog on the main thread when TriggerEventInMainThread is set.
#pragma once

#include "FFUtils.h"

#include <cstdint>
#include <functional>
#include <string>

enum TLogLevel { llQuiet, llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug, llTrace };

using TLogEvent = std::function<void(TObject *Sender, uint32_t AThreadID, TLogLevel ALogLevel, const std::string &ALogMsg)>;

class TFFLogWorker {
public:
  void InstallAVLogCallback();
  void Log(const std::string &ALogMsg);
  void Log(TObject *Sender, TLogLevel ALogLevel, const std::string &ALogMsg);
};

// The process-wide worker.
TFFLogWorker &FFLogWorker();
