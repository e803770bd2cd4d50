/*
 * No-op binding and unbinding hooks for the C runtime library.
 */
#include "MyUtilStubs.h"

namespace ff {
void MyUtilFixup(const std::string &, void *) {}
void MyUtilUnfix() {}
} // namespace ff
