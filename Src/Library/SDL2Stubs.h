// SDL2 entry points, bound on request by the loader, and the process-wide SDL2 client
// registry (SDLLoader). Slots are written only by the loading thread while no task runs;
// the registry serialises its operations on its own lock.
#pragma once

#include "EntryPoint.h"

#include <mutex>
#include <string>
#include <vector>

#include <SDL2/SDL.h>

// SDL_syswm.h pulls in the window system's headers and their macros; the one function
// the pack binds from it needs only an incomplete record.
extern "C" SDL_bool SDLCALL SDL_GetWindowWMInfo(SDL_Window *window, struct SDL_SysWMinfo *info);

#define TELVANE_SDL2_ENTRIES(X) \
  X(SDL_GetVersion, false) \
  X(SDL_GetError, false) \
  X(SDL_CreateThread, false) \
  X(SDL_WaitThread, false) \
  X(SDL_CreateMutex, false) \
  X(SDL_LockMutex, false) \
  X(SDL_UnlockMutex, false) \
  X(SDL_DestroyMutex, false) \
  X(SDL_CreateCond, false) \
  X(SDL_DestroyCond, false) \
  X(SDL_CondSignal, false) \
  X(SDL_CondWait, false) \
  X(SDL_CondWaitTimeout, false) \
  X(SDL_GetNumAudioDrivers, false) \
  X(SDL_GetAudioDriver, false) \
  X(SDL_GetCurrentAudioDriver, false) \
  X(SDL_OpenAudio, false) \
  X(SDL_PauseAudio, false) \
  X(SDL_MixAudioFormat, false) \
  X(SDL_BuildAudioCVT, false) \
  X(SDL_CloseAudio, false) \
  X(SDL_GetNumAudioDevices, false) \
  X(SDL_GetAudioDeviceName, false) \
  X(SDL_OpenAudioDevice, false) \
  X(SDL_PauseAudioDevice, false) \
  X(SDL_CloseAudioDevice, false) \
  X(SDL_QueueAudio, false) \
  X(SDL_GetQueuedAudioSize, false) \
  X(SDL_GetNumVideoDrivers, false) \
  X(SDL_GetVideoDriver, false) \
  X(SDL_GetCurrentVideoDriver, false) \
  X(SDL_CreateWindow, false) \
  X(SDL_CreateWindowFrom, false) \
  X(SDL_SetWindowSize, false) \
  X(SDL_GetWindowSize, false) \
  X(SDL_GetWindowDisplayIndex, false) \
  X(SDL_GetDisplayUsableBounds, false) \
  X(SDL_DestroyWindow, false) \
  X(SDL_GetRenderer, false) \
  X(SDL_GetWindowData, false) \
  X(SDL_GetWindowFlags, false) \
  X(SDL_GetWindowGrab, false) \
  X(SDL_GetWindowPosition, false) \
  X(SDL_GetWindowTitle, false) \
  X(SDL_HideWindow, false) \
  X(SDL_MaximizeWindow, false) \
  X(SDL_MinimizeWindow, false) \
  X(SDL_RaiseWindow, false) \
  X(SDL_RestoreWindow, false) \
  X(SDL_SetWindowData, false) \
  X(SDL_SetWindowFullscreen, false) \
  X(SDL_SetWindowGrab, false) \
  X(SDL_SetWindowIcon, false) \
  X(SDL_SetWindowPosition, false) \
  X(SDL_SetWindowBordered, false) \
  X(SDL_SetWindowTitle, false) \
  X(SDL_ShowWindow, false) \
  X(SDL_GetWindowID, false) \
  X(SDL_SetWindowHitTest, false) \
  X(SDL_GetHint, false) \
  X(SDL_SetHint, false) \
  X(SDL_SetHintWithPriority, false) \
  X(SDL_GetNumRenderDrivers, false) \
  X(SDL_GetRenderDriverInfo, false) \
  X(SDL_CreateRenderer, false) \
  X(SDL_GetRendererInfo, false) \
  X(SDL_CreateTexture, false) \
  X(SDL_QueryTexture, false) \
  X(SDL_SetTextureBlendMode, false) \
  X(SDL_UpdateTexture, false) \
  X(SDL_LockTexture, false) \
  X(SDL_UnlockTexture, false) \
  X(SDL_SetRenderDrawColor, false) \
  X(SDL_RenderClear, false) \
  X(SDL_RenderFillRect, false) \
  X(SDL_RenderCopy, false) \
  X(SDL_RenderCopyEx, false) \
  X(SDL_RenderPresent, false) \
  X(SDL_DestroyTexture, false) \
  X(SDL_DestroyRenderer, false) \
  X(SDL_UpdateYUVTexture, false) \
  X(SDL_SetYUVConversionMode, true) \
  X(SDL_GetPixelFormatName, false) \
  X(SDL_GetWindowWMInfo, false) \
  X(SDL_PumpEvents, false) \
  X(SDL_PeepEvents, false) \
  X(SDL_WaitEventTimeout, false) \
  X(SDL_PushEvent, false) \
  X(SDL_RegisterEvents, false) \
  X(SDL_EventState, false) \
  X(SDL_Init, false) \
  X(SDL_WasInit, false) \
  X(SDL_InitSubSystem, false) \
  X(SDL_QuitSubSystem, false) \
  X(SDL_Quit, false) \
  X(SDL_getenv, false)

namespace ff {
TELVANE_SDL2_ENTRIES(TELVANE_DECLARE_SLOT)

void SDL2Fixup(const std::string &ALibName, void *AHandle);
void SDL2Unfix();
} // namespace ff

struct TSDL_Version {
  uint8_t major = 0, minor = 0, patch = 0;
};

// Tracks the objects that use SDL2: initialises SDL2 for the first client and shuts it
// down after the last one. Clients are opaque identities; they are never dereferenced.
class TSDLLoader {
public:
  TSDLLoader();
  ~TSDLLoader();
  TSDLLoader(const TSDLLoader &) = delete;
  TSDLLoader &operator=(const TSDLLoader &) = delete;

  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }

  bool Init(const void *AClient, const std::string &AAudioDriver, const std::string &AVideoDriver, bool AInitVideo);
  // Init with the drivers that SDL_AUDIODRIVER and SDL_VIDEODRIVER name, so that the
  // user's choice stays in force (Init with an empty name removes the variable).
  bool InitFromEnvironment(const void *AClient, bool AInitVideo);
  bool WasInit(const void *AClient);
  void Quit(const void *AClient);
  void QuitAll();
  // Re-reads the version and driver lists from the bound library (empty when unbound).
  void Refresh();

  TSDL_Version SDLVersion();
  std::vector<std::string> AudioDrivers();
  std::vector<std::string> VideoDrivers();
  std::vector<std::string> AudioDevices();
  std::string CurrentAudioDriver();
  std::string CurrentVideoDriver();
  std::string LastErrMsg();

private:
  void ShutdownLocked();
  bool WasInitLocked(const void *AClient);
  void RefreshLocked();

  // Reentrant (InitFromEnvironment, Init and Quit call one another with it held), which
  // the clang thread-safety analysis does not model: this lock stays outside it.
  std::recursive_mutex FLock;
  TSDL_Version FSDLVersion;
  std::vector<std::string> FAudioDrivers, FVideoDrivers, FAudioDevices;
  std::string FCurrentAudioDriver, FCurrentVideoDriver, FLastErrMsg;
  std::vector<const void *> FClients;
};

// The process-wide registry; lives until the process ends.
TSDLLoader &SDLLoader();
