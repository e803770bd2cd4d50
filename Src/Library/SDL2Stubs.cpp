/*
 * Binds SDL2 entry points into slots when the library loads and clears them on unload, and
 * implements SDLLoader, the process-wide registry of SDL2 clients. Init selects drivers through
 * SDL2 hints, initialises SDL2 for the first client and records the current drivers and audio
 * devices; later clients are only added to the list. Quit removes a client and shuts SDL2 down
 * when none is left; unbinding shuts it down first. All registry state sits under one recursive
 * lock, and the getters return copies.
 */
#include "SDL2Stubs.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>

namespace ff {
// Expands the entry list once per SDL2 function to define its slot.
TELVANE_SDL2_ENTRIES(TELVANE_DEFINE_SLOT)

void SDL2Fixup(const std::string &ALibName, void *AHandle) {
// Binds each listed function by name, passing whether it is optional; Refresh then reads the new
// library's version and driver lists.
#define TELVANE_BIND(name, optional) BindEntryPoint(ALibName, AHandle, #name, name, optional);
  TELVANE_SDL2_ENTRIES(TELVANE_BIND)
#undef TELVANE_BIND
  SDLLoader().Refresh();
}

// SDL_Quit runs while its slot is still bound, before the slots are cleared.
void SDL2Unfix() {
  SDLLoader().QuitAll();
  TELVANE_SDL2_ENTRIES(TELVANE_CLEAR_SLOT)
  SDLLoader().Refresh();
}
} // namespace ff

// Function-local static, created on first use; its destructor shuts SDL2 down at process exit.
TSDLLoader &SDLLoader() {
  static TSDLLoader instance;
  return instance;
}

TSDLLoader::TSDLLoader() { Refresh(); }

TSDLLoader::~TSDLLoader() { QuitAll(); }

void TSDLLoader::Refresh() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  RefreshLocked();
}

// The version and driver lists are filled only when their functions are bound. Current drivers and
// devices are cleared because only Init sets them.
void TSDLLoader::RefreshLocked() {
  FCurrentAudioDriver.clear();
  FCurrentVideoDriver.clear();
  FAudioDevices.clear();
  FSDLVersion = {};
  if (ff::SDL_GetVersion) {
    SDL_version v{};
    ff::SDL_GetVersion(&v);
    FSDLVersion = {v.major, v.minor, v.patch};
  }
  FAudioDrivers.clear();
  if (ff::SDL_GetNumAudioDrivers && ff::SDL_GetAudioDriver)
    for (int i = 0, n = ff::SDL_GetNumAudioDrivers(); i < n; i++)
      FAudioDrivers.emplace_back(ff::SDL_GetAudioDriver(i));
  FVideoDrivers.clear();
  if (ff::SDL_GetNumVideoDrivers && ff::SDL_GetVideoDriver)
    for (int i = 0, n = ff::SDL_GetNumVideoDrivers(); i < n; i++)
      FVideoDrivers.emplace_back(ff::SDL_GetVideoDriver(i));
}

// Forgets every client and the values Init read, then calls SDL_Quit if bound; the version and
// driver lists stay.
void TSDLLoader::ShutdownLocked() {
  FClients.clear();
  FCurrentAudioDriver.clear();
  FCurrentVideoDriver.clear();
  FAudioDevices.clear();
  if (ff::SDL_Quit)
    ff::SDL_Quit();
}

// True while any client is listed, and then adds AClient if new, so the call both asks and joins.
// With no clients it returns false and adds nothing.
bool TSDLLoader::WasInitLocked(const void *AClient) {
  if (FClients.empty())
    return false;
  if (std::find(FClients.begin(), FClients.end(), AClient) == FClients.end())
    FClients.push_back(AClient);
  return true;
}

bool TSDLLoader::WasInit(const void *AClient) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return WasInitLocked(AClient);
}

// A null client drops every client. SDL2 is shut down whenever the list ends up empty, even when
// AClient was never listed.
void TSDLLoader::Quit(const void *AClient) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  if (!AClient)
    FClients.clear();
  else
    FClients.erase(std::remove(FClients.begin(), FClients.end(), AClient), FClients.end());
  if (FClients.empty())
    ShutdownLocked();
}

void TSDLLoader::QuitAll() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  ShutdownLocked();
}

// Selects a driver through SDL2's hint of that name, which outranks the environment
// variable of the same name (an empty name: SDL2's own order); false when SDL2 does not
// list it. The environment is never written: other threads read it at any time.
static bool ChooseDriver(const std::vector<std::string> &AList, const std::string &AName, const char *AHint) {
  // Names compare without case: "X11" matches a listed "x11".
  if (!AName.empty() && std::none_of(AList.begin(), AList.end(),
                                     [&](const std::string &s) { return strcasecmp(s.c_str(), AName.c_str()) == 0; }))
    return false;
  ff::SDL_SetHintWithPriority(AHint, AName.c_str(), SDL_HINT_OVERRIDE);
  return true;
}

bool TSDLLoader::Init(const void *AClient, const std::string &AAudioDriver, const std::string &AVideoDriver,
                      bool AInitVideo) {
  if (!ff::SDL_Init) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    FLastErrMsg = "SDL2 not loaded.";
    return false;
  }
  // Joins an existing initialisation without touching drivers. WasInit locks FLock itself, which
  // the recursive lock allows when InitFromEnvironment already holds it.
  if (WasInit(AClient))
    return true;
  std::unique_lock<std::recursive_mutex> g(FLock);
  if (!ChooseDriver(FAudioDrivers, AAudioDriver, "SDL_AUDIODRIVER")) {
    FLastErrMsg = "Audio driver \"" + AAudioDriver + "\" not available";
    return false;
  }
  if (!ChooseDriver(FVideoDrivers, AVideoDriver, "SDL_VIDEODRIVER")) {
    FLastErrMsg = "Video driver \"" + AVideoDriver + "\" not available";
    return false;
  }
  ff::SDL_SetHint("SDL_WINDOWS_DISABLE_THREAD_NAMING", "1");
  if (ff::SDL_Init(AInitVideo ? 0x31 : 0x11) != 0) {
    FLastErrMsg = std::string("Could not initialize SDL2: ") + ff::SDL_GetError();
    // The lock is released before Quit retakes it. Since the client was never added, Quit shuts
    // SDL2 down when no other client is left.
    g.unlock();
    Quit(AClient);
    return false;
  }
  // A client is recorded only after SDL_Init succeeds.
  FClients.push_back(AClient);
  ff::SDL_EventState(0x400, 0);
  ff::SDL_EventState(0x201, 0);
  ff::SDL_EventState(0x8000, 0);
  // The drivers SDL2 actually chose, empty when it reports none.
  const char *a = ff::SDL_GetCurrentAudioDriver();
  const char *v = ff::SDL_GetCurrentVideoDriver();
  FCurrentAudioDriver = a ? a : "";
  FCurrentVideoDriver = v ? v : "";
  // Filled once per initialisation; later clients see the first client's list.
  for (int i = 0, n = ff::SDL_GetNumAudioDevices(0); i < n; i++) {
    const char *name = ff::SDL_GetAudioDeviceName(i, 0);
    FAudioDevices.emplace_back(name ? name : "");
  }
  return true;
}

bool TSDLLoader::InitFromEnvironment(const void *AClient, bool AInitVideo) {
  // FLock is held across reading the environment and Init, so the two act as one step for other
  // threads.
  std::lock_guard<std::recursive_mutex> g(FLock);
  const char *audio = getenv("SDL_AUDIODRIVER");
  const char *video = getenv("SDL_VIDEODRIVER");
  return Init(AClient, audio ? audio : "", video ? video : "", AInitVideo);
}

// Each getter returns a copy taken under FLock, so a caller never sees a list mid-update.
#define TELVANE_LOCKED_GETTER(type, name, field)                                                                       \
  type TSDLLoader::name() {                                                                                            \
    std::lock_guard<std::recursive_mutex> g(FLock);                                                                    \
    return field;                                                                                                      \
  }
TELVANE_LOCKED_GETTER(TSDL_Version, SDLVersion, FSDLVersion)
TELVANE_LOCKED_GETTER(std::vector<std::string>, AudioDrivers, FAudioDrivers)
TELVANE_LOCKED_GETTER(std::vector<std::string>, VideoDrivers, FVideoDrivers)
TELVANE_LOCKED_GETTER(std::vector<std::string>, AudioDevices, FAudioDevices)
TELVANE_LOCKED_GETTER(std::string, CurrentAudioDriver, FCurrentAudioDriver)
TELVANE_LOCKED_GETTER(std::string, CurrentVideoDriver, FCurrentVideoDriver)
TELVANE_LOCKED_GETTER(std::string, LastErrMsg, FLastErrMsg)
#undef TELVANE_LOCKED_GETTER
