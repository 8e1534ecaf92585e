#pragma once

// What the client learns from the header lines of one exchange, read line by
// line as libcurl hands them over: interim (1xx) heads, the final head and a
// chunked body's trailer, in that order. Free of curl so that it can be tested
// and fuzzed on its own.
//
// Only the first line of a head is its status line: the first line of the
// answer, or the first line after an interim head's blank line. A later line
// that merely looks like one is an ordinary field and changes nothing. The
// final head's framing is checked when it ends: a body framed by two
// different lengths, by a length that is not a plain 63-bit decimal, by both a
// length and a transfer coding, or sent by another HTTP version, cannot be
// trusted to end where the next answer on the connection begins.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace astrovane {

class ResponseHead {
 public:
  /// Bound on all header lines of one exchange together: interim heads, the
  /// final head and a chunked body's trailer.
  static constexpr std::size_t kMaxBytes = 256 * 1024;

  /// Takes one line, its CR LF included. Returns false when the exchange must
  /// be abandoned: the lines have passed kMaxBytes, the answer does not begin
  /// with a status line, or the final head just ended with framing that
  /// cannot be trusted.
  bool take(std::string_view line);

  /// True once the final (non-1xx) head has ended with its blank line.
  bool complete() const { return state_ == State::Trailer; }
  /// The status of the head being read or of the final head; 0 before any.
  long status() const { return status_; }
  /// The value of the final head's first Retry-After field, without the
  /// whitespace around it.
  const std::optional<std::string>& retry_after() const { return retry_after_; }

 private:
  enum class State { StatusLine, Fields, Trailer };

  bool take_status_line(std::string_view line);
  void take_field(std::string_view line);

  State state_ = State::StatusLine;
  std::size_t bytes_ = 0;
  long status_ = 0;
  bool untrusted_framing_ = false;
  bool transfer_encoding_ = false;
  std::optional<std::uint64_t> content_length_;
  std::optional<std::string> retry_after_;
};

}  // namespace astrovane
