// Helpers shared by the benchmarks. Called from a benchmark's main thread.
#pragma once

#include "FFLoad.h"

#include <cstdio>

// Loads EngineLibraries from the build's LibAV folder; prints the loader's message and
// returns false when that fails.
inline bool LoadBenchLibraries() {
  TFFLoader &loader = FFLoader();
  loader.SetLibraryPath(TELVANE_LIBAV_DIR);
  if (loader.Load(EngineLibraries))
    return true;
  fprintf(stderr, "%s\n", loader.LastErrMsg().c_str());
  return false;
}
