#pragma once

// Reading the service's import record.

#include "lib/failure.hpp"
#include "lib/json_fwd.hpp"
#include "lib/uuid.hpp"

namespace astrovane {

/// The import's identifier: the record's "id" as a UUID in any standard text
/// form. Fails with KVD_CLI_BAD_RESPONSE when it is missing, not a string or
/// not a UUID.
Result<Uuid> identity(const Json& record);

}  // namespace astrovane
