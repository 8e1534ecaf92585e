#pragma once

// Reading the service's import record.

#include <string_view>

#include "core/failure.hpp"
#include "core/json_fwd.hpp"
#include "core/uuid.hpp"

namespace astrovane {

/// The import's identifier: the record's "id" as a UUID in any standard text
/// form. Fails with KVD_CLI_BAD_RESPONSE when it is missing, not a string or
/// not a UUID.
Result<Uuid> identity(const Json& record);

/// True when the record's member `name` is the string `expected`.
bool string_member_is(const Json& record, const char* name, std::string_view expected);

}  // namespace astrovane
