// libswscale entry points, looked up by name when the loader binds the library.
// Slots are written only by the loading thread while no task runs (SwScaleFixup,
// SwScaleUnfix) and are read without locking afterwards; nothing here owns memory.
#pragma once

#include "EntryPoint.h"

extern "C" {
#include <libswscale/swscale.h>
}

// Binding order; the second field marks entry points that may be absent.
#define TELVANE_SWSCALE_ENTRIES(X) \
  X(swscale_configuration, false) \
  X(swscale_license, false) \
  X(swscale_version, false) \
  X(sws_alloc_context, false) \
  X(sws_freeContext, false) \
  X(sws_get_class, false) \
  X(sws_getCachedContext, false) \
  X(sws_getContext, false) \
  X(sws_isSupportedInput, false) \
  X(sws_isSupportedOutput, false) \
  X(sws_scale, false)

namespace ff {
TELVANE_SWSCALE_ENTRIES(TELVANE_DECLARE_SLOT)

void SwScaleFixup(const std::string &ALibName, void *AHandle);
void SwScaleUnfix();
} // namespace ff
