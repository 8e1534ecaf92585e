#pragma once

// One HTTP/1.1 request as the routes see it, the parsing of its head, the
// decoding of its body as it arrives, and the bytes of an answer. The service
// reads requests itself (transport.cpp) so that every byte a peer sends is
// bounded and timed before anything is decided; this file holds only the pure
// text handling.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace astrovane::local {

using Fields = std::vector<std::pair<std::string, std::string>>;

/// What a string holds beyond itself: nothing while its text fits inside it,
/// else its whole allocation.
std::size_t heap_bytes(const std::string& text);

struct HttpRequest {
  std::string method;
  std::string path;  // percent-decoded, without the query
  bool http10 = false;
  // HTTP/1.1 unless "close" is among the Connection options; HTTP/1.0 only
  // when "keep-alive" is among them and "close" is not.
  bool keep_alive = true;
  Fields headers;  // names as sent; looked up without regard to case
  Fields params;   // the query, decoded as a form
  std::string body;

  /// The bytes it holds: its own and every allocation it owns, counted at
  /// their capacity, so that a bound on them is a bound on memory.
  std::size_t held() const;

  /// How many header lines carry `name`.
  std::size_t header_count(std::string_view name) const;
  bool has_header(std::string_view name) const { return header_count(name) > 0; }
  /// The first value of `name`, or "".
  std::string header(std::string_view name) const;
  bool has_param(std::string_view name) const;
  /// The first value of query parameter `name`, or "".
  std::string param(std::string_view name) const;
};

/// A request the service refuses on its form: an HTTP status and a short code.
struct HttpRefusal {
  int status;
  const char* code;
};

/// The most header lines a request head may hold. Each parsed field costs far
/// more than its bytes (a pair of strings for an empty "a:" line), so the
/// count is bounded as well as the head's size.
inline constexpr std::size_t kHeaderFieldLimit = 100;

/// Parses a request head: the request line and the header lines, up to the
/// empty line that ends it. Lines end in LF with an optional CR. Refuses
/// (400) a malformed line, a folded header, a control character in a value
/// and a target that is not a path; (431) more than kHeaderFieldLimit header
/// lines; (505) a version other than HTTP/1.0 and 1.1.
std::optional<HttpRequest> parse_head(std::string_view head, HttpRefusal& refusal);

/// Whether the bytes of a head, complete or not, begin a HEAD request: its
/// answer, a refusal included, then carries no body.
bool announces_head(std::string_view head);

/// How a request's body is framed, from its headers.
struct Framing {
  bool chunked = false;
  std::size_t length = 0;  // with Content-Length
};

/// Checks what the body's headers announce: no Content-Encoding at all (415,
/// nothing is ever decompressed), a Transfer-Encoding of exactly "chunked"
/// (501) and not beside a Content-Length (400), Content-Length values that are
/// plain decimal numbers and agree (400), an Expect of "100-continue" only
/// (417).
std::optional<Framing> body_framing(const HttpRequest& request, HttpRefusal& refusal);

/// The largest request head (request line, header lines and a chunked body's
/// trailer together).
inline constexpr std::size_t kHeadLimit = 64 * 1024;

/// Takes a request's body off the bytes that follow its head, in whatever
/// pieces they arrive, and hands each piece of the body on without keeping
/// it. A chunked body's framing is checked as it goes; its trailer is read
/// and dropped, within kHeadLimit.
class BodyDecoder {
 public:
  enum class Step {
    more,       // every byte given was taken; the body goes on
    done,       // the body ended; `used` bytes of the input were its last
    too_large,  // the body passed its bound
    malformed,  // the chunked framing is broken
    stopped,    // the receiver of the pieces refused one
  };
  /// `limit` bounds a chunked body; a sized one is checked against it before.
  BodyDecoder(const Framing& framing, std::size_t limit);

  /// The bytes it holds beyond itself: a line of chunked framing being gathered.
  std::size_t held() const;

  /// Takes bytes from the front of `input`, setting `used` to how many;
  /// `take` gets each piece of the body and returns false to stop.
  template <typename Take>
  Step feed(std::string_view input, std::size_t& used, Take&& take) {
    used = 0;
    while (true) {
      Step step = Step::more;
      const std::size_t before = used;
      const std::string_view data = next(input.substr(used), used, step);
      if (!data.empty() && !take(data)) return Step::stopped;
      if (step != Step::more) return step;
      if (used == before && data.empty()) return Step::more;
    }
  }

 private:
  enum class State { data, size_line, data_end, trailer };
  // One step over `input`: the piece of body it yields (possibly empty),
  // adding what it consumed to `used`; `step` is set when the body ended or
  // failed.
  std::string_view next(std::string_view input, std::size_t& used, Step& step);
  // Gathers a line ending in LF (CR before it dropped) of at most `limit`
  // bytes; false while it is incomplete, and `step` malformed when too long.
  bool line(std::string_view input, std::size_t& used, std::size_t limit, Step& step);

  bool chunked_;
  State state_;
  std::size_t limit_;
  std::size_t remaining_;     // of the sized body or of the current chunk
  std::size_t received_ = 0;  // bytes of a chunked body so far
  std::size_t trailer_ = 0;   // bytes of the trailer so far
  std::string line_;          // a line of chunked framing being gathered
};

/// How an answer ends its exchange.
struct AnswerFraming {
  bool close = false;       // "Connection: close": the connection ends after it
  bool keep_alive = false;  // "Connection: keep-alive", to an HTTP/1.0 peer that asked for it
  bool head = false;        // the answer to HEAD: its headers alone, with the body's length
};

/// The bytes of a whole answer.
std::string format_response(int status, const Fields& headers, const std::string& body,
                            AnswerFraming framing);

}  // namespace astrovane::local
