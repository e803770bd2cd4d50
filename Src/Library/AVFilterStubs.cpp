/*
 * Defines the libavfilter slots, binds each listed entry by name from the library handle in list
 * order, and clears them all on unbinding.
 */
#include "AVFilterStubs.h"

namespace ff {
TELVANE_AVFILTER_ENTRIES(TELVANE_DEFINE_SLOT)

void AVFilterFixup(const std::string &ALibName, void *AHandle) {
#define TELVANE_BIND(name, optional) BindEntryPoint(ALibName, AHandle, #name, name, optional);
  TELVANE_AVFILTER_ENTRIES(TELVANE_BIND)
#undef TELVANE_BIND
}

void AVFilterUnfix() {
  TELVANE_AVFILTER_ENTRIES(TELVANE_CLEAR_SLOT)
}
} // namespace ff
