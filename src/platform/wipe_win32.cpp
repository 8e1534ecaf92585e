/*
 * Zeroes memory through SecureZeroMemory, a write the compiler may not drop as dead; size 0 does
 * nothing.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/wipe.hpp"

namespace astrovane {

void secure_wipe(void* data, std::size_t size) {
  if (size != 0) SecureZeroMemory(data, size);
}

}  // namespace astrovane
