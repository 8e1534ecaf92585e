#pragma once

// One HTTP/1.1 request as the routes see it, the parsing of its head, and the
// bytes of an answer. The service reads requests itself (http_transport.cpp)
// so that every byte a peer sends is bounded and timed before anything is
// decided; this file holds only the pure text handling.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace astrovane::local {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string path;  // percent-decoded, without the query
  bool keep_alive = true;
  Fields headers;  // names as sent; looked up without regard to case
  Fields params;   // the query, decoded as a form
  std::string body;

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

/// Parses a request head: the request line and the header lines, up to the
/// empty line that ends it. Lines end in LF with an optional CR. Refuses
/// (400) a malformed line, a folded header, a control character in a value
/// and a target that is not a path; (505) a version other than HTTP/1.0 and
/// 1.1.
std::optional<HttpRequest> parse_head(std::string_view head, HttpRefusal& refusal);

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

/// The bytes of a whole answer. `close` adds "Connection: close".
std::string format_response(int status, const Fields& headers, const std::string& body, bool close);

}  // namespace astrovane::local
