// SoundTouch (C interface library) entry points, bound on request by the loader.
// Slots and the kept version are written only by the loading thread while no task
// runs and read without locking afterwards.
#pragma once

#include "EntryPoint.h"

extern "C" {
// The C interface of the SoundTouch library; it ships no header of its own here.
typedef void *TSoundTouchHandle;
TSoundTouchHandle soundtouch_createInstance(void);
void soundtouch_destroyInstance(TSoundTouchHandle h);
const char *soundtouch_getVersionString(void);
void soundtouch_getVersionString2(char *versionString, int bufferSize);
unsigned int soundtouch_getVersionId(void);
void soundtouch_setRate(TSoundTouchHandle h, float newRate);
void soundtouch_setTempo(TSoundTouchHandle h, float newTempo);
void soundtouch_setRateChange(TSoundTouchHandle h, float newRate);
void soundtouch_setTempoChange(TSoundTouchHandle h, float newTempo);
void soundtouch_setPitch(TSoundTouchHandle h, float newPitch);
void soundtouch_setPitchOctaves(TSoundTouchHandle h, float newPitch);
void soundtouch_setPitchSemiTones(TSoundTouchHandle h, float newPitch);
void soundtouch_setChannels(TSoundTouchHandle h, unsigned int numChannels);
void soundtouch_setSampleRate(TSoundTouchHandle h, unsigned int srate);
void soundtouch_flush(TSoundTouchHandle h);
void soundtouch_putSamples(TSoundTouchHandle h, const float *samples, unsigned int numSamples);
void soundtouch_clear(TSoundTouchHandle h);
int soundtouch_setSetting(TSoundTouchHandle h, int settingId, int value);
int soundtouch_getSetting(TSoundTouchHandle h, int settingId);
unsigned int soundtouch_numUnprocessedSamples(TSoundTouchHandle h);
unsigned int soundtouch_receiveSamples(TSoundTouchHandle h, float *outBuffer, unsigned int maxSamples);
unsigned int soundtouch_numSamples(TSoundTouchHandle h);
int soundtouch_isEmpty(TSoundTouchHandle h);
}

#define TELVANE_SOUNDTOUCH_ENTRIES(X) \
  X(soundtouch_createInstance, false) \
  X(soundtouch_destroyInstance, false) \
  X(soundtouch_getVersionString, false) \
  X(soundtouch_getVersionString2, false) \
  X(soundtouch_getVersionId, false) \
  X(soundtouch_setRate, false) \
  X(soundtouch_setTempo, false) \
  X(soundtouch_setRateChange, false) \
  X(soundtouch_setTempoChange, false) \
  X(soundtouch_setPitch, false) \
  X(soundtouch_setPitchOctaves, false) \
  X(soundtouch_setPitchSemiTones, false) \
  X(soundtouch_setChannels, false) \
  X(soundtouch_setSampleRate, false) \
  X(soundtouch_flush, false) \
  X(soundtouch_putSamples, false) \
  X(soundtouch_clear, false) \
  X(soundtouch_setSetting, false) \
  X(soundtouch_getSetting, false) \
  X(soundtouch_numUnprocessedSamples, false) \
  X(soundtouch_receiveSamples, false) \
  X(soundtouch_numSamples, false) \
  X(soundtouch_isEmpty, false)

namespace ff {
TELVANE_SOUNDTOUCH_ENTRIES(TELVANE_DECLARE_SLOT)

// Version id reported by the bound library; 0 while it is not bound.
unsigned SoundTouchVersion();

void SoundTouchFixup(const std::string &ALibName, void *AHandle);
void SoundTouchUnfix();
} // namespace ff
