#pragma once

// The name of the program's JSON value type, for headers that only pass it
// around. nlohmann/json.hpp costs each file that includes it about two seconds
// of compiling; only files that build, read or write values need lib/json.hpp.

#include <nlohmann/json_fwd.hpp>

namespace astrovane {

using Json = nlohmann::json;

}  // namespace astrovane
