// The libFuzzer entry point of one target; the build names the target's body
// in ASTROVANE_FUZZ_BODY.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  astrovane::fuzz::ASTROVANE_FUZZ_BODY(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
