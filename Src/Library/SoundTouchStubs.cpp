/*
 * Binds each listed SoundTouch entry point by name from an opened library handle, then reads the
 * library's version id through the freshly bound slot; SoundTouchUnfix resets that id to 0 and
 * empties every slot.
 */
#include "SoundTouchStubs.h"

namespace ff {
TELVANE_SOUNDTOUCH_ENTRIES(TELVANE_DEFINE_SLOT)

static unsigned GSoundTouchVersion = 0;

unsigned SoundTouchVersion() { return GSoundTouchVersion; }

void SoundTouchFixup(const std::string &ALibName, void *AHandle) {
// The second field of each list entry is passed on as the optional flag.
#define TELVANE_BIND(name, optional) BindEntryPoint(ALibName, AHandle, #name, name, optional);
  TELVANE_SOUNDTOUCH_ENTRIES(TELVANE_BIND)
#undef TELVANE_BIND
  GSoundTouchVersion = soundtouch_getVersionId();
}

void SoundTouchUnfix() {
  GSoundTouchVersion = 0;
  TELVANE_SOUNDTOUCH_ENTRIES(TELVANE_CLEAR_SLOT)
}
} // namespace ff
