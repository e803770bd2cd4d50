/*
 * Defines one slot per listed libswresample entry point; SwResampleFixup looks each one up by name
 * in the given handle, and SwResampleUnfix empties them all.
 */
#include "SwResampleStubs.h"

namespace ff {
TELVANE_SWRESAMPLE_ENTRIES(TELVANE_DEFINE_SLOT)

void SwResampleFixup(const std::string &ALibName, void *AHandle) {
#define TELVANE_BIND(name, optional) BindEntryPoint(ALibName, AHandle, #name, name, optional);
  TELVANE_SWRESAMPLE_ENTRIES(TELVANE_BIND)
#undef TELVANE_BIND
}

void SwResampleUnfix() {
  TELVANE_SWRESAMPLE_ENTRIES(TELVANE_CLEAR_SLOT)
}
} // namespace ff
