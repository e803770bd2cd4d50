// Test helper: collects the log worker's OnLog entries while it exists (delivered on the
// log thread, not the main thread), at the log level asked for, and restores the
// worker's handler, level and main-thread delivery when it ends. One per test.
#pragma once

#include "FFLog.h"

#include <mutex>
#include <string>
#include <vector>

class TLogCollector {
public:
  explicit TLogCollector(TLogLevel ALevel = llInfo);
  ~TLogCollector();
  TLogCollector(const TLogCollector &) = delete;
  TLogCollector &operator=(const TLogCollector &) = delete;

  // Every entry delivered so far (waits for the queued ones first), line ends as "\n".
  std::vector<std::string> Entries();
  // All entries joined by "\n".
  std::string Text();
  // The first entry logged at a level from llPanic to AMaxLevel (llQuiet, which carries a
  // task's closing summary, is left out); "" when there is none.
  std::string FirstAtLevel(TLogLevel AMaxLevel);
  void Clear();

private:
  std::mutex FLock;
  std::vector<std::string> FEntries;
  std::vector<TLogLevel> FLevels; // of each entry
  TLogLevel FSavedLevel;
  bool FSavedMainThread;
};
