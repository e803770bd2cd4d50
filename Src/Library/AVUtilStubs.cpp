/*
 * Defines the libavutil slots, binds each listed entry by name from the library handle in list
 * order, and clears them all on unbinding.
 */
#include "AVUtilStubs.h"

namespace ff {
TELVANE_AVUTIL_ENTRIES(TELVANE_DEFINE_SLOT)

void AVUtilFixup(const std::string &ALibName, void *AHandle) {
#define TELVANE_BIND(name, optional) BindEntryPoint(ALibName, AHandle, #name, name, optional);
  TELVANE_AVUTIL_ENTRIES(TELVANE_BIND)
#undef TELVANE_BIND
}

void AVUtilUnfix() {
  TELVANE_AVUTIL_ENTRIES(TELVANE_CLEAR_SLOT)
}
} // namespace ff
