// A stand-in SDL2 that takes every entry point from the real library it depends on,
// except that the first count of audio drivers fails with a C++ exception: binding it
// raises something other than a missing entry point. Later counts are the real ones.
#include <dlfcn.h>
#include <stdexcept>

extern "C" int SDL_GetNumAudioDrivers(void) {
  static bool failed = false;
  if (!failed) {
    failed = true;
    throw std::runtime_error("audio driver probe failed");
  }
  auto real = reinterpret_cast<int (*)(void)>(dlsym(RTLD_NEXT, "SDL_GetNumAudioDrivers"));
  return real ? real() : 0;
}
