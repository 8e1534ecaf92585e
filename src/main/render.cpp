#include "main/render.hpp"

#include <ostream>

namespace astrovane {

Json envelope(const Result<Json>& outcome) {
  Json document = Json::object();
  if (outcome) {
    document["ok"] = true;
    document["result"] = *outcome;
  } else {
    document["ok"] = false;
    document["error"] = to_json(outcome.error());
  }
  return document;
}

int render(const Result<Json>& outcome, bool compact, std::ostream& out, std::ostream& err) {
  // Every text in a document is valid UTF-8 by construction (parsed JSON,
  // validated command-line values, constant messages), so dump cannot throw;
  // replacement is a last guard that never lets it end the run.
  const std::string text =
      envelope(outcome).dump(compact ? -1 : 2, ' ', false, Json::error_handler_t::replace);
  std::ostream& stream = (outcome || compact) ? out : err;
  stream << text << '\n';
  stream.flush();
  return outcome ? 0 : 1;
}

}  // namespace astrovane
