/*
 * Defines one slot per listed libswscale entry point; SwScaleFixup looks each one up by name in
 * the given handle, and SwScaleUnfix empties them all.
 */
#include "SwScaleStubs.h"

namespace ff {
TELVANE_SWSCALE_ENTRIES(TELVANE_DEFINE_SLOT)

void SwScaleFixup(const std::string &ALibName, void *AHandle) {
#define TELVANE_BIND(name, optional) BindEntryPoint(ALibName, AHandle, #name, name, optional);
  TELVANE_SWSCALE_ENTRIES(TELVANE_BIND)
#undef TELVANE_BIND
}

void SwScaleUnfix() {
  TELVANE_SWSCALE_ENTRIES(TELVANE_CLEAR_SLOT)
}
} // namespace ff
