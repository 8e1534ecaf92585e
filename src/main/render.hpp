#pragma once

// The one JSON document of a run and its exit status.

#include <iosfwd>

#include "core/failure.hpp"
#include "core/json_fwd.hpp"

namespace astrovane {

/// Writes the success or failure envelope, compact when `compact` is set and
/// pretty otherwise, and returns the exit status (0 or 1). Successes go to
/// `out`; failures go to `out` when compact and to `err` when pretty.
int render(const Result<Json>& outcome, bool compact, std::ostream& out, std::ostream& err);

/// The envelope itself: {"ok": true, "result": ...} or {"error": ..., "ok": false}.
Json envelope(const Result<Json>& outcome);

}  // namespace astrovane
