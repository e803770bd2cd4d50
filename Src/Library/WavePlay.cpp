#include "WavePlay.h"

#include "FFUtils.h"
#include "SDL2Stubs.h"

#include <algorithm>
#include <chrono>
#include <vector>

TWavePlayer::~TWavePlayer() {
  Close();
  {
    TLock g(FLock);
    FTerminated = true;
    FSignal.notify_all();
  }
  // Not under FControlLock: a refill thread that hits a queueing error takes it. No Open
  // can run any more, so the thread object is not touched elsewhere.
  if (FQueueThread.joinable())
    FQueueThread.join();
}

void TWavePlayer::SetError(const std::string &AText) {
  TLock g(FLock);
  FLastErrMsg = AText;
}

std::string TWavePlayer::LastErrMsg() {
  TLock g(FLock);
  return FLastErrMsg;
}

bool TWavePlayer::GetOpened() {
  TLock g(FLock);
  return FDevice != 0;
}

bool TWavePlayer::FPaused() {
  TLock g(FLock);
  return FPausedFlag;
}

// The smallest power of two that is at least AValue.
static int PowerOfTwoAtLeast(int AValue) {
  int n = 1;
  while (n < AValue && n < (1 << 30))
    n <<= 1;
  return n;
}

bool TWavePlayer::Open(const TFF_AudioSpec &ADesired, TFF_AudioSpec *AObtained) {
  Close();
  TLock control(FControlLock);
  if (!SDLLoader().InitFromEnvironment(this, false) || ff::SDL_GetNumAudioDevices(0) == 0) {
    SDLLoader().Quit(this);
    SetError("No wave audio playing devices found.");
    return false;
  }
  auto fail = [this](const std::string &AText) {
    SDLLoader().Quit(this);
    SetError(AText);
    return false;
  };

  TFF_AudioSpec audio = ADesired;
  if (audio.freq == 0)
    audio.freq = 22050;
  if (audio.format == 0)
    audio.format = 0x8010;
  if (audio.channels == 0)
    audio.channels = 2;
  if (audio.channels != 1 && audio.channels != 2 && audio.channels != 4 && audio.channels != 6)
    return fail(FormatText("%d channels not support.", audio.channels));
  if (audio.samples <= 0)
    audio.samples = PowerOfTwoAtLeast(audio.freq / 1000 * 46);
  // SDL2 takes at most 65535 sample frames per buffer.
  audio.samples = std::min(audio.samples, 32768);
  const int bytesPerSample = std::max(1, (audio.format & 0xFF) / 8);
  // Asking for a conversion from the format to itself makes SDL2 check the format, the
  // channel count and the rate, with its own words for a refusal.
  SDL_AudioCVT check{};
  if (ff::SDL_BuildAudioCVT(&check, audio.format, uint8_t(audio.channels), audio.freq, audio.format,
                            uint8_t(audio.channels), audio.freq) < 0)
    return fail(ff::SDL_GetError());

  // SDL2 converts whatever the device takes from exactly this format.
  SDL_AudioSpec want{}, have{};
  want.freq = audio.freq;
  want.format = audio.format;
  want.channels = uint8_t(audio.channels);
  want.samples = uint16_t(audio.samples);
  const SDL_AudioDeviceID device = ff::SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (device == 0)
    return fail(ff::SDL_GetError());
  audio.silence = have.silence;
  audio.size = bytesPerSample * audio.channels * audio.samples;

  // Opens paused, with the queue primed with silence.
  ff::SDL_PauseAudioDevice(device, 1);
  const std::vector<uint8_t> silence(audio.size, audio.silence);
  for (int i = 0; i < QueuedBuffers; i++)
    if (ff::SDL_QueueAudio(device, silence.data(), uint32_t(audio.size)) != 0) {
      const std::string error = ff::SDL_GetError();
      ff::SDL_CloseAudioDevice(device);
      return fail(error);
    }

  {
    TLock g(FLock);
    FDevice = device;
    FGeneration++;
    FPausedFlag = true;
    FReadBuffer = audio.callback;
    FUserData = audio.userdata;
    FWaveBufSize = audio.size;
    FSilence = audio.silence;
    // A quarter of a buffer's play time between looks at the queue.
    FPollMs = std::clamp(int(int64_t(audio.samples) * 250 / std::max(audio.freq, 1)), 2, 20);
    FLastErrMsg.clear();
  }
  if (!FQueueThread.joinable())
    FQueueThread = std::thread(&TWavePlayer::RefillRun, this);
  if (AObtained)
    *AObtained = audio;
  return true;
}

uint32_t TWavePlayer::DetachDevice() {
  TLock g(FLock);
  const uint32_t device = FDevice;
  FDevice = 0;
  FSignal.notify_all();
  return device;
}

void TWavePlayer::Close() {
  TLock control(FControlLock);
  if (const uint32_t device = DetachDevice()) {
    ff::SDL_CloseAudioDevice(device);
    SDLLoader().Quit(this);
  }
}

void TWavePlayer::Pause() {
  TLock control(FControlLock);
  TLock g(FLock);
  if (FDevice && !FPausedFlag) {
    ff::SDL_PauseAudioDevice(FDevice, 1);
    FPausedFlag = true;
  }
}

void TWavePlayer::Resume() {
  TLock control(FControlLock);
  TLock g(FLock);
  if (FDevice && FPausedFlag) {
    ff::SDL_PauseAudioDevice(FDevice, 0);
    FPausedFlag = false;
    FSignal.notify_all();
  }
}

void TWavePlayer::RefillRun() {
  std::vector<uint8_t> buffer;
  TLock g(FLock);
  while (!FTerminated) {
    if (!FDevice || FPausedFlag ||
        ff::SDL_GetQueuedAudioSize(FDevice) >= uint32_t(QueuedBuffers) * uint32_t(FWaveBufSize)) {
      FSignal.wait_for(g, std::chrono::milliseconds(FDevice && !FPausedFlag ? FPollMs : 100));
      continue;
    }
    const uint32_t device = FDevice;
    const uint64_t generation = FGeneration;
    const TFF_AudioCallback callback = FReadBuffer;
    void *userData = FUserData;
    buffer.assign(FWaveBufSize, FSilence);
    g.unlock();
    if (callback)
      callback(userData, buffer.data(), int(buffer.size()));
    g.lock();
    // A buffer filled for a device that was closed (or replaced) meanwhile is dropped.
    if (FDevice != device || FGeneration != generation)
      continue;
    if (ff::SDL_QueueAudio(device, buffer.data(), uint32_t(buffer.size())) != 0) {
      FLastErrMsg = ff::SDL_GetError();
      g.unlock();
      // Closed as Close does, unless Close or Open got there first.
      TLock control(FControlLock);
      g.lock();
      if (FDevice == device && FGeneration == generation) {
        FDevice = 0;
        g.unlock();
        ff::SDL_CloseAudioDevice(device);
        SDLLoader().Quit(this);
        g.lock();
      }
    }
  }
}
