/*
 * Writes each log line to standard error followed by a newline, ignoring sender and level, and
 * installs no library log callback.
 */
#include "FFLog.h"

#include <cstdio>

void TFFLogWorker::InstallAVLogCallback() {}

void TFFLogWorker::Log(const std::string &ALogMsg) { fprintf(stderr, "%s\n", ALogMsg.c_str()); }

void TFFLogWorker::Log(TObject *, TLogLevel, const std::string &ALogMsg) { Log(ALogMsg); }

TFFLogWorker &FFLogWorker() {
  static TFFLogWorker instance;
  return instance;
}
