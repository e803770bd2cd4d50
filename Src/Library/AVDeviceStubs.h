// libavdevice entry points, looked up by name when the loader binds the library.
// Slots are written only by the loading thread while no task runs (AVDeviceFixup,
// AVDeviceUnfix) and are read without locking afterwards; nothing here owns memory.
#pragma once

#include "EntryPoint.h"

extern "C" {
#include <libavdevice/avdevice.h>
}

// Binding order; the second field marks entry points that may be absent.
#define TELVANE_AVDEVICE_ENTRIES(X) \
  X(avdevice_configuration, false) \
  X(avdevice_free_list_devices, false) \
  X(avdevice_license, false) \
  X(avdevice_list_input_sources, false) \
  X(avdevice_list_output_sinks, false) \
  X(avdevice_version, false) \
  X(avdevice_register_all, false) \
  X(av_input_audio_device_next, false) \
  X(av_input_video_device_next, false) \
  X(av_output_audio_device_next, false) \
  X(av_output_video_device_next, false)

namespace ff {
TELVANE_AVDEVICE_ENTRIES(TELVANE_DECLARE_SLOT)

void AVDeviceFixup(const std::string &ALibName, void *AHandle);
void AVDeviceUnfix();
} // namespace ff
