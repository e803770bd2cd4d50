// The C runtime library. It is linked at build time, so the pack calls the standard
// functions directly; binding it only checks that the library opens, and unbinding
// has nothing to clear. Called by the loader on its thread.
#pragma once

#include <string>

namespace ff {
void MyUtilFixup(const std::string &ALibName, void *AHandle);
void MyUtilUnfix();
} // namespace ff
