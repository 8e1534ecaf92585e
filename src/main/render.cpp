#include "main/render.hpp"

#include <ostream>

#include "lib/json.hpp"

namespace astrovane {
namespace {

constexpr const char* kNotWritten = "error: the result could not be written completely";

// Rewrites U+0080..U+009F (the C1 controls, bytes C2 80..C2 9F in UTF-8) as
// \u0080..\u009f. Terminals act on some of them, so a service's text must not
// reach one raw; the JSON value is the same. In a dumped document such a
// sequence can only stand inside a string, and C2 always starts a character.
std::string escape_c1(std::string text) {
  std::string::size_type at = text.find('\xc2');
  if (at == std::string::npos) return text;
  std::string escaped;
  escaped.reserve(text.size() + 16);
  std::string::size_type from = 0;
  for (; at != std::string::npos; at = text.find('\xc2', at + 1)) {
    if (at + 1 >= text.size()) break;
    const auto next = static_cast<unsigned char>(text[at + 1]);
    if (next < 0x80 || next > 0x9f) continue;
    static constexpr char kHex[] = "0123456789abcdef";
    escaped.append(text, from, at - from);
    escaped += "\\u00";
    escaped += kHex[next >> 4];
    escaped += kHex[next & 0xf];
    from = at + 2;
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
  const std::string text = escape_c1(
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
