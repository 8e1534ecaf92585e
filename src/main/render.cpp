#include "main/render.hpp"

#include <ostream>
#include <string_view>

#include "core/hidden_text.hpp"
#include "core/json.hpp"

namespace astrovane {
namespace {

constexpr const char* kNotWritten = "error: the result could not be written completely";

// Writes every character that hidden_character finds as a lowercase \uXXXX
// escape; the JSON value is the same. In a dumped document such a character
// can only stand inside a string, where the escape means the same character.
std::string escape_hidden(std::string text) {
  constexpr std::string_view kLeads = "\xc2\xe2\xef";
  std::size_t at = text.find_first_of(kLeads);
  if (at == std::string::npos) return text;
  std::string escaped;
  escaped.reserve(text.size() + 16);
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find_first_of(kLeads, at + 1)) {
    const auto hidden = hidden_character(text, at);
    if (!hidden) continue;
    static constexpr char kHex[] = "0123456789abcdef";
    const unsigned code = hidden->first;
    escaped.append(text, from, at - from);
    escaped += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) escaped += kHex[(code >> shift) & 0xf];
    from = at + hidden->second;
    at = from - 1;
  }
  escaped.append(text, from, std::string::npos);
  return escaped;
}

}  // namespace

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
  const std::string text = escape_hidden(
      envelope(outcome).dump(compact ? -1 : 2, ' ', false, Json::error_handler_t::replace));
  std::ostream& stream = (outcome || compact) ? out : err;
  stream << text << '\n';
  stream.flush();
  // A document that did not reach its stream whole (closed, full, broken
  // pipe) must not pass for success: a one-time secret in it is lost.
  if (!stream) {
    err << kNotWritten << '\n';
    err.flush();
    return 1;
  }
  return outcome ? 0 : 1;
}

}  // namespace astrovane
