#include "main/render.hpp"

#include <optional>
#include <ostream>
#include <string_view>
#include <utility>

#include "lib/json.hpp"

namespace astrovane {
namespace {

constexpr const char* kNotWritten = "error: the result could not be written completely";

// The code point of the character a dumped document must not carry raw to a
// terminal, if one starts at `at`, and the length of its UTF-8 form:
// - U+0080..U+009F, the C1 controls (C2 80..C2 9F), which terminals act on;
// - U+200E, U+200F, U+202A..U+202E and U+2066..U+2069, the bidirectional
//   controls, U+2028 and U+2029, the line and paragraph separators, and
//   U+FEFF, which reorder or split what a terminal shows and so can make one
//   name or id look like another.
// Neighbours of these (U+200B, U+2030, ...) stay as they are.
std::optional<std::pair<unsigned, std::size_t>> hidden_character(std::string_view text,
                                                                 std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned lead = byte(at);
  if (lead == 0xc2) {
    const unsigned next = byte(at + 1);
    if (next >= 0x80 && next <= 0x9f) return std::pair{next, std::size_t{2}};
    return std::nullopt;
  }
  if (lead != 0xe2 && lead != 0xef) return std::nullopt;
  const unsigned second = byte(at + 1);
  const unsigned third = byte(at + 2);
  if ((second & 0xc0) != 0x80 || (third & 0xc0) != 0x80) return std::nullopt;
  const unsigned code = ((lead & 0x0f) << 12) | ((second & 0x3f) << 6) | (third & 0x3f);
  const bool hidden = code == 0x200e || code == 0x200f || (code >= 0x2028 && code <= 0x202e) ||
                      (code >= 0x2066 && code <= 0x2069) || code == 0xfeff;
  if (!hidden) return std::nullopt;
  return std::pair{code, std::size_t{3}};
}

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
