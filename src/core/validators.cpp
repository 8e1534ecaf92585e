/*
 * Checks strings against fixed ASCII sets, length limits and encoding rules, answering with an
 * Argument failure or with false. Most checks test the length first, which also makes the later
 * front(), back() and index reads valid, and then go through the bytes. region() builds on text(),
 * while origin() searches the raw string, hands it to parse_url and judges the parts. text()
 * relies on its caller for valid UTF-8, which is_utf8() can establish.
 */
#include "core/validators.hpp"

#include "core/ascii.hpp"

namespace astrovane {
namespace {

bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_alnum(char c) {
  return is_lower(c) || is_upper(c) || is_digit(c);
}

constexpr const char* kIdempotencyMessage =
    "Idempotency-Key needs 16–128 ASCII letters/digits or _ . : -; begin with a letter/digit";
constexpr const char* kDatabaseNameMessage =
    "Database names need 3–40 lowercase letters, digits or hyphens; begin with a letter and end "
    "with a letter/digit";
constexpr const char* kTextMessage = "Use a non-empty bounded value without control characters";
constexpr const char* kOriginFormMessage =
    "Use a dashboard HTTPS origin without credentials, path, query or fragment";
constexpr const char* kOriginInvalidMessage = "Invalid dashboard origin";
constexpr const char* kOriginSchemeMessage =
    "HTTPS is required; localhost HTTP needs --allow-local-http. Do not include paths or secrets";

// The size test must come first: for a shorter text the subtraction would wrap and substr would
// throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t code;
    // C0 and C1 could only begin overlong forms, so the range starts at C2 and two-byte codes need
    // no minimum check below.
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
      code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop reads its missing
    // bytes.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
      code = (code << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
        (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) {
      return false;
    }
    i += length;
  }
  return true;
}

Result<void> idempotency(std::string_view key) {
  // The length is judged first because front() on an empty view is undefined.
  if (key.size() < 16 || key.size() > 128 || !is_alnum(key.front())) {
    return fail(Code::Argument, kIdempotencyMessage);
  }
  for (const char c : key) {
    if (!is_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') {
      return fail(Code::Argument, kIdempotencyMessage);
    }
  }
  return {};
}

bool valid_token(std::string_view token) {
  // The parts add up to 4 + 32 + 1 + 43 = 80, so the underscore sits at index 36; the exact length
  // makes every index below valid.
  if (token.size() != 80 || token.substr(0, 4) != kTokenPrefix || token[36] != '_') return false;
  for (std::size_t i = 4; i < 36; ++i) {
    if (!is_digit(token[i]) && !(token[i] >= 'a' && token[i] <= 'f')) return false;
  }
  for (std::size_t i = 37; i < 80; ++i) {
    if (!is_alnum(token[i]) && token[i] != '_' && token[i] != '-') return false;
  }
  return true;
}

Result<void> database_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 40 || !is_lower(name.front()) ||
      !(is_lower(name.back()) || is_digit(name.back()))) {
    return fail(Code::Argument, kDatabaseNameMessage);
  }
  // The ends are already settled, so a hyphen can only pass inside the name; "a--b" is accepted.
  for (const char c : name) {
    if (!is_lower(c) && !is_digit(c) && c != '-') return fail(Code::Argument, kDatabaseNameMessage);
  }
  return {};
}

Result<void> text(std::string_view value, std::size_t max_bytes) {
  if (value.empty() || value.size() > max_bytes) return fail(Code::Argument, kTextMessage);
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Without the unsigned conversion, bytes from 0x80 up would be negative where char is signed
    // and be refused as control characters.
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7f) return fail(Code::Argument, kTextMessage);
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < value.size()) {
      const auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return fail(Code::Argument, kTextMessage);
    }
  }
  return {};
}

Result<void> region(std::string_view value) {
  // text() refuses an empty or overlong value with its own message. Unlike a database name, a
  // region may begin or end with a hyphen.
  if (auto checked = text(value, 40); !checked) return checked;
  for (const char c : value) {
    if (!is_lower(c) && !is_digit(c) && c != '-') {
      return fail(Code::Argument, "Invalid region identifier");
    }
  }
  return {};
}

Result<Url> origin(std::string_view value, bool allow_local_http) {
  if (value.size() > 1000) return fail(Code::Argument, kOriginFormMessage);
  // The raw text is searched before parsing, so a blank or backslash is refused whatever parse_url
  // would make of it.
  for (const char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\\') {
      return fail(Code::Argument, kOriginFormMessage);
    }
  }
  std::optional<Url> url = parse_url(value);
  if (!url) return fail(Code::Argument, kOriginInvalidMessage);

  // A missing host becomes an empty one, which scheme_ok refuses.
  const std::string host = url->host.value_or("");
  // The dot in the suffix matters: "app.localhost" is local, "mylocalhost" is not.
  const bool local = host == "localhost" || host == "127.0.0.1" || host == "[::1]" ||
                     ends_with(host, ".localhost");
  const bool scheme_ok = !host.empty() && (url->scheme == "https" ||
                                           (url->scheme == "http" && allow_local_http && local));
  if (!scheme_ok || !url->username.empty() || !url->password.empty() || url->query ||
      url->fragment || url->path != "/" || host.find("..") != std::string::npos ||
      ends_with(host, ".")) {
    return fail(Code::Argument, kOriginSchemeMessage);
  }
  return std::move(*url);
}

}  // namespace astrovane
