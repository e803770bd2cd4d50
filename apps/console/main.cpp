// Console host: loads the media libraries from "LibAV" next to the program and prints
// the version banner, then each library's file version and licence.
#include "FFLoad.h"
#include "FFUtils.h"

#include <cstdio>

int main() {
  TFFLoader &loader = FFLoader();
  loader.SetLibraryPath(DefaultLibAVFolder());
  if (!loader.Load(EngineLibraries)) {
    fprintf(stderr, "%s\n", loader.LastErrMsg().c_str());
    return 1;
  }
  ProcessMainThreadCalls();
  printf("Libraries loaded from %s\n", loader.LibraryPath().c_str());
  for (int i = avUtil; i <= avDevice; i++) {
    auto lib = TLibrary(i);
    printf("  %-11s %-10s %s\n", TFFLoader::LibraryItem(lib).Name, loader.GetLibFileVerStr(lib).c_str(),
           loader.GetLibLicense(lib).c_str());
  }
  printf("Configurations %s\n", loader.CheckLibConfigurations() ? "match" : "differ");
  return 0;
}
