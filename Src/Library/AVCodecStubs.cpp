/*
 * Defines the libavcodec slots, binds each listed entry by name from the library handle in list
 * order with its optional flag, and clears them all again on unbinding.
 */
#include "AVCodecStubs.h"

namespace ff {
TELVANE_AVCODEC_ENTRIES(TELVANE_DEFINE_SLOT)

void AVCodecFixup(const std::string &ALibName, void *AHandle) {
#define TELVANE_BIND(name, optional) BindEntryPoint(ALibName, AHandle, #name, name, optional);
  TELVANE_AVCODEC_ENTRIES(TELVANE_BIND)
#undef TELVANE_BIND
}

void AVCodecUnfix() {
  TELVANE_AVCODEC_ENTRIES(TELVANE_CLEAR_SLOT)
}
} // namespace ff
