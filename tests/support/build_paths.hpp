#pragma once

// Where the build put the programs and where the sources are, as CMake knows
// them. They are compiled into one object only (build_paths.cpp), so that
// every other object of the tests is the same in every clone, whatever its
// folder, and comes from the compiler cache.

namespace astrovane::test {

// The source tree's top folder.
const char* source_dir();
// The client, astrovane-local and the test-only client built beside the
// tests; the last, and the throwaway CA's folder, are null when the build
// made none.
const char* client_binary();
const char* local_binary();
const char* test_roots_binary();
const char* test_ca_dir();

}  // namespace astrovane::test
