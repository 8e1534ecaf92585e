#include "lib/response_head.hpp"

#include <cstdint>

#include "lib/ascii.hpp"

namespace astrovane {
namespace {

// Strips the optional whitespace around a field value, which is not part of it.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A Content-Length value the body can be framed by: decimal digits only,
// within 63 bits.
std::optional<std::uint64_t> content_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (static_cast<std::uint64_t>(INT64_MAX) - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

}  // namespace

bool ResponseHead::take(std::string_view line) {
  bytes_ += line.size();
  if (bytes_ > kMaxBytes) return false;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  switch (state_) {
    case State::StatusLine: return take_status_line(line);
    case State::Fields:
      if (!line.empty()) {
        take_field(line);
        return true;
      }
      if (status_ < 200) {  // an interim head ends; the next line starts a head
        state_ = State::StatusLine;
        return true;
      }
      state_ = State::Trailer;
      return !untrusted_framing_ && !(content_length_ && transfer_encoding_);
    case State::Trailer: return true;  // trailer fields are counted, never used
  }
  return false;
}

bool ResponseHead::take_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK": the connection speaks HTTP/1.1, so an answer claiming
  // another version is not one whose framing can be read.
  if (!starts_with_nocase(line, "http/")) return false;
  const std::string_view version = line.substr(5, 4);
  if (version != "1.1 " && version != "1.0 ") untrusted_framing_ = true;
  const std::size_t space = line.find(' ');
  long status = 0;
  for (std::size_t i = 1; i <= 3; ++i) {
    const char c =
        space == std::string_view::npos || space + i >= line.size() ? '\0' : line[space + i];
    if (c < '0' || c > '9') return false;
    status = status * 10 + (c - '0');
  }
  status_ = status;
  state_ = State::Fields;
  return true;
}

void ResponseHead::take_field(std::string_view line) {
  // An interim head's fields say nothing about the final answer.
  if (status_ < 200) return;
  constexpr std::string_view kContentLength = "content-length:";
  constexpr std::string_view kTransferEncoding = "transfer-encoding:";
  constexpr std::string_view kRetryAfter = "retry-after:";
  if (starts_with_nocase(line, kContentLength)) {
    const auto value = content_length(trim_ows(line.substr(kContentLength.size())));
    if (!value || (content_length_ && *content_length_ != *value)) untrusted_framing_ = true;
    content_length_ = value;
  } else if (starts_with_nocase(line, kTransferEncoding)) {
    transfer_encoding_ = true;
  } else if (!retry_after_ && starts_with_nocase(line, kRetryAfter)) {
    retry_after_ = std::string(trim_ows(line.substr(kRetryAfter.size())));
  }
}

}  // namespace astrovane
