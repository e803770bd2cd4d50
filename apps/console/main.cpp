// Console host: loads the media libraries from "LibAV" next to the program, prints every
// log line (the version banner among them) as it arrives, then each library's file
// version and licence. Its main thread serves the calls queued for the main thread.
#include "FFLoad.h"
#include "FFLog.h"
#include "FFUtils.h"

#include <csignal>
#include <cstdio>

int main() {
  // output to a pipe whose reader went away fails with EPIPE instead of ending the program
  signal(SIGPIPE, SIG_IGN);
  TROVuvevu logger;
  logger.SetOnLog([](TObject *, uint32_t, int32_t, TLogLevel, const std::string &ALogMsg) { printf("%s\n", ALogMsg.c_str()); });
  TFFLoader &loader = FFLoader();
  try {
    loader.SetLibraryPath(DefaultLibAVFolder());
  } catch (const std::exception &e) {
    // the program's folder cannot be found (no /proc, no start path)
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  bool loaded = loader.Load(EngineLibraries);
  // Lines logged while loading reach OnLog through the main thread; print them first.
  FFLogWorker().WaitForDelivery(5000);
  if (!loaded) {
    fprintf(stderr, "%s\n", loader.LastErrMsg().c_str());
    return 1;
  }
  printf("Libraries loaded from %s\n", loader.LibraryPath().c_str());
  for (int i = avUtil; i <= avDevice; i++) {
    auto lib = TLibrary(i);
    printf("  %-11s %-10s %s\n", TFFLoader::LibraryItem(lib).Name, loader.GetLibFileVerStr(lib).c_str(),
           loader.GetLibLicense(lib).c_str());
  }
  printf("Configurations %s\n", loader.CheckLibConfigurations() ? "match" : "differ");
  FFLogWorker().WaitForDelivery(5000);
  return 0;
}
