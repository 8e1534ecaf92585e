/*
 * Hands out paths that the build passes in as macros. Where a group of macros is not defined, its
 * functions still link but return null, so a caller checks before using the path.
 */
#include "support/build_paths.hpp"

namespace astrovane::test {

const char* source_dir() {
  return ASTROVANE_SOURCE_DIR;
}

#ifdef ASTROVANE_BINARY
const char* client_binary() {
  return ASTROVANE_BINARY;
}
const char* local_binary() {
  return ASTROVANE_LOCAL_BINARY;
}
#else
const char* client_binary() {
  return nullptr;
}
const char* local_binary() {
  return nullptr;
}
#endif

#if defined(ASTROVANE_TEST_ROOTS_BINARY) && defined(ASTROVANE_TEST_CA_DIR)
const char* test_roots_binary() {
  return ASTROVANE_TEST_ROOTS_BINARY;
}
const char* test_ca_dir() {
  return ASTROVANE_TEST_CA_DIR;
}
#else
const char* test_roots_binary() {
  return nullptr;
}
const char* test_ca_dir() {
  return nullptr;
}
#endif

}  // namespace astrovane::test
