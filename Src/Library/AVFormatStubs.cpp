/*
 * Defines and binds the libavformat slots, then starts the network layer through the bound slot.
 * Unbinding stops the network layer first, and only while its slot still holds the function, then
 * clears every slot.
 */
#include "AVFormatStubs.h"

namespace ff {
TELVANE_AVFORMAT_ENTRIES(TELVANE_DEFINE_SLOT)

void AVFormatFixup(const std::string &ALibName, void *AHandle) {
#define TELVANE_BIND(name, optional) BindEntryPoint(ALibName, AHandle, #name, name, optional);
  TELVANE_AVFORMAT_ENTRIES(TELVANE_BIND)
#undef TELVANE_BIND
  avformat_network_init();
}

void AVFormatUnfix() {
  if (avformat_network_deinit)
    avformat_network_deinit();
  TELVANE_AVFORMAT_ENTRIES(TELVANE_CLEAR_SLOT)
}
} // namespace ff
