// The audio preview player: plays PCM sound that a fill callback supplies, on SDL2's
// audio output.
//
// Design: the player pushes sound into the SDL2 device's queue (SDL_QueueAudio) from a
// refill thread of its own instead of letting SDL2 pull it through a device callback.
// SDL2 runs its device callback under the device lock that SDL_PauseAudioDevice and
// SDL_CloseAudioDevice take, and the fill callback may block waiting for sound that the
// very thread calling Pause (the encoder thread, in single-step mode) produces; pushing
// from our own thread keeps Pause, Resume and Close from ever waiting for the fill
// callback. The refill thread keeps QueuedBuffers buffers queued: whenever the device
// has played one, it clears a buffer, calls the fill callback for it and queues it.
//
// Threads: Open, Close, Pause and Resume may be called from any thread (the task's and
// its encoder thread); they are serialised on FControlLock. The refill thread is started
// by the first Open and lives as long as the player; it calls the fill callback with no
// lock of the player held, so Close returns at once even while the callback runs (the
// buffer it fills is then dropped). The callback is never called after the destructor
// has returned. The player owns the device and its SDL2 client registration (taken by
// Open, given back by Close).
#pragma once

#include "ThreadAnnotations.h"

#include <cstdint>
#include <string>
#include <thread>

// Fill function: (user data, buffer, length in bytes); the buffer comes cleared to silence.
using TFF_AudioCallback = void (*)(void *AUserData, uint8_t *AStream, int ALen);

// Open request and result.
struct TFF_AudioSpec {
  int freq = 0;        // samples per second; 0 = 22050
  uint16_t format = 0; // low byte = bits per sample; 0 = 0x8010 (signed 16-bit little-endian)
  int channels = 0;    // 1, 2, 4 or 6; 0 = 2
  uint8_t silence = 0;
  int samples = 0; // sample frames per buffer; 0 = about 46 ms
  int size = 0;    // bytes per buffer (result)
  TFF_AudioCallback callback = nullptr;
  void *userdata = nullptr;
};

class TWavePlayer {
public:
  static constexpr int QueuedBuffers = 4;

  TWavePlayer() = default;
  // Closes the device and ends the refill thread (waiting for a running fill callback).
  ~TWavePlayer();
  TWavePlayer(const TWavePlayer &) = delete;
  TWavePlayer &operator=(const TWavePlayer &) = delete;

  // Closes any open device, then opens the output paused with QueuedBuffers silent
  // buffers queued. False with the reason in LastErrMsg on failure.
  bool Open(const TFF_AudioSpec &ADesired, TFF_AudioSpec *AObtained);
  void Close();
  void Pause();
  void Resume();
  bool GetOpened();
  bool FPaused();
  std::string LastErrMsg();

private:
  void RefillRun();
  void SetError(const std::string &AText);
  // Takes the device out of use under FLock; the caller closes the returned device.
  uint32_t DetachDevice() EXCLUDES(FLock);

  TMutex FControlLock ACQUIRED_BEFORE(FLock); // serialises Open, Close, Pause and Resume
  TMutex FLock;                               // the fields below
  TCondition FSignal;
  uint32_t FDevice GUARDED_BY(FLock) = 0;     // SDL2 audio device id, 0 when closed
  uint64_t FGeneration GUARDED_BY(FLock) = 0; // counts opens, so that a reused device id is told apart
  bool FPausedFlag GUARDED_BY(FLock) = true;
  bool FTerminated GUARDED_BY(FLock) = false;
  TFF_AudioCallback FReadBuffer GUARDED_BY(FLock) = nullptr;
  void *FUserData GUARDED_BY(FLock) = nullptr;
  int FWaveBufSize GUARDED_BY(FLock) = 0;
  uint8_t FSilence GUARDED_BY(FLock) = 0;
  int FPollMs GUARDED_BY(FLock) = 10;
  std::string FLastErrMsg GUARDED_BY(FLock);
  std::thread FQueueThread GUARDED_BY(FControlLock); // joined by the destructor
};
