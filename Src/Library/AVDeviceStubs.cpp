/*
 * Defines and binds the libavdevice slots, then registers the devices through the just-bound
 * avdevice_register_all slot, so binding must come first. Unbinding only clears the slots.
 */
#include "AVDeviceStubs.h"

namespace ff {
TELVANE_AVDEVICE_ENTRIES(TELVANE_DEFINE_SLOT)

void AVDeviceFixup(const std::string &ALibName, void *AHandle) {
#define TELVANE_BIND(name, optional) BindEntryPoint(ALibName, AHandle, #name, name, optional);
  TELVANE_AVDEVICE_ENTRIES(TELVANE_BIND)
#undef TELVANE_BIND
  avdevice_register_all();
}

void AVDeviceUnfix() {
  TELVANE_AVDEVICE_ENTRIES(TELVANE_CLEAR_SLOT)
}
} // namespace ff
