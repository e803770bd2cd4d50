// libswresample entry points, looked up by name when the loader binds the library.
// Slots are written only by the loading thread while no task runs (SwResampleFixup,
// SwResampleUnfix) and are read without locking afterwards; nothing here owns memory.
#pragma once

#include "EntryPoint.h"

extern "C" {
#include <libswresample/swresample.h>
}

// Binding order; the second field marks entry points that may be absent.
#define TELVANE_SWRESAMPLE_ENTRIES(X) \
  X(swresample_configuration, false) \
  X(swresample_license, false) \
  X(swresample_version, false) \
  X(swr_alloc, false) \
  X(swr_alloc_set_opts2, false) \
  X(swr_convert, false) \
  X(swr_free, false) \
  X(swr_get_class, false) \
  X(swr_init, false) \
  X(swr_set_compensation, false)

namespace ff {
TELVANE_SWRESAMPLE_ENTRIES(TELVANE_DECLARE_SLOT)

void SwResampleFixup(const std::string &ALibName, void *AHandle);
void SwResampleUnfix();
} // namespace ff
