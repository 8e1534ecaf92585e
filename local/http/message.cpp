/*
 * Turns the bytes of an HTTP/1.x request into a checked head and body, and builds the text of the
 * answer. parse_head() comes first; body_framing() then reads its headers to tell how the body is
 * delimited, and that Framing sets up a BodyDecoder, which is fed input piece by piece and keeps
 * its place between calls. The first two report a refusal as a status and code beside an empty
 * result, the decoder through its step.
 */
#include "http/message.hpp"

#include <algorithm>

#include "core/ascii.hpp"

namespace astrovane::local {
namespace {

// The characters of a token: header names and methods.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_alpha(c) && !is_digit(c) &&
        std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Resolves %XX escapes (a malformed escape stays as it is) and, in a form,
// '+' as a space.
std::string percent_decode(std::string_view text, bool form) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escape needs two characters after the '%', so "%4" at the end of the text is copied
    // unchanged, while "%41" gives 4 * 16 + 1 = 65, an 'A'.
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(form && c == '+' ? ' ' : c);
  }
  return out;
}

// Splits at '&' and the first '=' before decoding, so an escaped "%26" or "%3D" stays within its
// name or value. "a=1&&b" gives a as "1" and b as an empty string; repeated names are kept in
// order.
Fields parse_query(std::string_view query) {
  Fields params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    params.emplace_back(
        percent_decode(pair.substr(0, eq), true),
        eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true));
  }
  return params;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

// Counts the slots the vector has reserved, not just those in use, since they take memory either
// way.
std::size_t fields_heap_bytes(const Fields& fields) {
  std::size_t bytes = fields.capacity() * sizeof(Fields::value_type);
  for (const auto& [name, value] : fields) bytes += heap_bytes(name) + heap_bytes(value);
  return bytes;
}

}  // namespace

// A short string may keep its characters inside the object itself. Those bytes are already in the
// sizeof of whatever holds the string, so they count as 0 here; otherwise the allocation is the
// capacity and its terminating NUL.
std::size_t heap_bytes(const std::string& text) {
  const char* data = text.data();
  const char* self = reinterpret_cast<const char*>(&text);
  const bool inside = data >= self && data < self + sizeof text;
  return inside ? 0 : text.capacity() + 1;
}

std::size_t HttpRequest::held() const {
  return sizeof *this + heap_bytes(method) + heap_bytes(path) + fields_heap_bytes(headers) +
         fields_heap_bytes(params) + heap_bytes(body);
}

std::size_t HttpRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& [key, value] : headers) count += equals_nocase(key, name) ? 1 : 0;
  return count;
}

// The first matching field wins. A missing field and an empty one both give "", so a caller that
// must tell them apart, or notice repeats, needs header_count().
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_nocase(key, name)) return value;
  }
  return {};
}

bool HttpRequest::has_param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return true;
  }
  return false;
}

// Names are compared in exact case, after decoding; has_param() tells an empty parameter from a
// missing one.
std::string HttpRequest::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

std::optional<HttpRequest> parse_head(std::string_view head, HttpRefusal& refusal) {
  // The refusal for each early return below that sets no other. It is set even when parsing
  // succeeds, so it means something only beside an empty result.
  refusal = {400, "malformed_request"};
  // Takes the next line off `head`, without its LF and CR.
  const auto next_line = [&head] {
    const auto lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    return line;
  };
  if (head.empty()) return std::nullopt;

  HttpRequest request;
  const std::string_view line = next_line();
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  // Equal positions mean a single space, as in "GET /", which has no version. Taking the first and
  // last space puts any extra one into the target, where the character check refuses it.
  if (first == std::string_view::npos || first == last) return std::nullopt;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const std::string_view version = line.substr(last + 1);
  if (!is_token(method) || target.empty() || target.front() != '/') return std::nullopt;
  for (const char c : target) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  if (version != "HTTP/1.0" && version != "HTTP/1.1") {
    if (version.substr(0, 5) == "HTTP/") refusal = {505, "http_version_not_supported"};
    return std::nullopt;
  }
  request.method = std::string(method);
  const auto question = target.find('?');
  // Cut at '?' before decoding, so "%3F" can be part of the path; a '+' stays a plus here, unlike
  // in the query.
  request.path = percent_decode(target.substr(0, question), false);
  if (question != std::string_view::npos) request.params = parse_query(target.substr(question + 1));

  while (!head.empty()) {
    const std::string_view field = next_line();
    if (field.empty()) break;  // the empty line that ends the head
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = field.substr(0, colon);
    // A name followed by white space, or a folded continuation line, is how
    // requests get smuggled past a proxy; neither is ever needed.
    if (!is_token(name)) return std::nullopt;
    const std::string_view value = trim(field.substr(colon + 1));
    for (const char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    }
    // Tested before adding, so exactly kHeaderFieldLimit fields still pass.
    if (request.headers.size() == kHeaderFieldLimit) {
      refusal = {431, "too_many_header_fields"};
      return std::nullopt;
    }
    request.headers.emplace_back(name, value);
  }
  // Connection is a list of options, over any number of lines.
  bool close = false;
  bool keep = false;
  for (const auto& [name, value] : request.headers) {
    if (!equals_nocase(name, "Connection")) continue;
    std::string_view list = value;
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view option = trim(list.substr(0, comma));
      close = close || equals_nocase(option, "close");
      keep = keep || equals_nocase(option, "keep-alive");
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  request.http10 = version == "HTTP/1.0";
  // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay open, and
  // "close" wins when both options are present.
  request.keep_alive = !close && (!request.http10 || keep);
  return request;
}

// Looks at the raw bytes, so it gives an answer even for a head that parse_head() refuses.
bool announces_head(std::string_view head) {
  return head.substr(0, 5) == "HEAD ";
}

std::optional<Framing> body_framing(const HttpRequest& request, HttpRefusal& refusal) {
  Framing framing;
  if (request.has_header("Content-Encoding")) {
    refusal = {415, "content_encoding_not_supported"};
    return std::nullopt;
  }
  const std::size_t encodings = request.header_count("Transfer-Encoding");
  const std::size_t lengths = request.header_count("Content-Length");
  if (encodings > 0) {
    // Only a single field that says just "chunked" is taken; "gzip, chunked" gets the 501.
    if (encodings != 1 || !equals_nocase(request.header("Transfer-Encoding"), "chunked")) {
      refusal = {501, "transfer_encoding_not_supported"};
      return std::nullopt;
    }
    // With both headers the body would have two possible ends, so neither is believed.
    if (lengths > 0) {
      refusal = {400, "malformed_request"};
      return std::nullopt;
    }
    framing.chunked = true;
  }
  std::optional<std::size_t> length;
  for (const auto& [name, value] : request.headers) {
    if (!equals_nocase(name, "Content-Length")) continue;
    const auto parsed = plain_decimal(value, 18);
    // Repeated fields are accepted while they agree: 5 and 5 pass, 5 and 6 are refused.
    if (!parsed || (length && *length != *parsed)) {
      refusal = {400, "invalid_content_length"};
      return std::nullopt;
    }
    length = static_cast<std::size_t>(*parsed);
  }
  // Neither header means an empty body. For a chunked one this is 0 and the decoder ignores it.
  framing.length = length.value_or(0);
  if (request.has_header("Expect") && !equals_nocase(request.header("Expect"), "100-continue")) {
    refusal = {417, "expectation_not_supported"};
    return std::nullopt;
  }
  return framing;
}

namespace {

// Reads up to the extension or white space: "1a;x=1" gives 1 * 16 + 10 = 26. Fifteen digits,
// leading zeros included, are at most 60 bits, so a 64-bit size cannot overflow.
std::optional<std::size_t> chunk_size(std::string_view line) {
  std::size_t size = 0;
  std::size_t digits = 0;
  for (const char c : line) {
    if (c == ';' || c == ' ' || c == '\t') break;
    const int value = hex_value(c);
    if (value < 0 || ++digits > 15) return std::nullopt;
    size = size * 16 + static_cast<std::size_t>(value);
  }
  if (digits == 0) return std::nullopt;
  return size;
}

}  // namespace

std::size_t BodyDecoder::held() const {
  return heap_bytes(line_);
}

// Only chunk sizes are held against `limit`; a Content-Length is taken as given, so bounding it is
// up to the caller.
BodyDecoder::BodyDecoder(const Framing& framing, std::size_t limit)
    : chunked_(framing.chunked),
      state_(framing.chunked ? State::size_line : State::data),
      limit_(limit),
      remaining_(framing.chunked ? 0 : framing.length) {}

// Gathers one line in line_, over several calls if the input ends before the LF. False means
// either that more input is needed, with `step` untouched, or that the line is too long. The CR
// counts toward `limit`, the LF does not. After true, line_ must be empty again before the next
// line starts.
bool BodyDecoder::line(std::string_view input, std::size_t& used, std::size_t limit, Step& step) {
  const auto lf = input.find('\n');
  const std::size_t take = lf == std::string_view::npos ? input.size() : lf;
  if (line_.size() + take > limit) {
    step = Step::malformed;
    return false;
  }
  line_.append(input.substr(0, take));
  if (lf == std::string_view::npos) {
    used += take;
    return false;
  }
  used += take + 1;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

// Each call handles one state and returns, so the caller drops the `used` bytes and calls again
// with the rest. `used` is added to, not set, and the result points into `input`. An empty result
// does not mean the end; only `step` tells that. For "3", "abc", "0" and an empty line, the states
// run size_line, data, data_end, size_line, trailer, done.
std::string_view BodyDecoder::next(std::string_view input, std::size_t& used, Step& step) {
  switch (state_) {
    case State::data: {
      // Bytes past the end of the body are left unused in the input.
      const std::size_t n = std::min(remaining_, input.size());
      remaining_ -= n;
      used += n;
      if (remaining_ == 0) {
        if (chunked_) {
          state_ = State::data_end;
        } else {
          step = Step::done;
        }
      }
      return input.substr(0, n);
    }
    case State::size_line: {
      // A chunk-size line is a few hex digits and perhaps an extension.
      if (!line(input, used, 1024, step)) return {};
      const auto size = chunk_size(line_);
      line_.clear();
      if (!size) {
        step = Step::malformed;
      } else if (*size == 0) {
        state_ = State::trailer;
      } else if (*size > limit_ - received_) {
        step = Step::too_large;
      } else {
        // Counted as soon as the size is announced, before its data arrives. The check above keeps
        // received_ within limit_, so its subtraction cannot wrap: with a limit of 10 and 8
        // received, a chunk of 2 passes and one of 3 is refused.
        received_ += *size;
        remaining_ = *size;
        state_ = State::data;
      }
      return {};
    }
    case State::data_end:
      // A limit of 1 leaves room for just the CR, so data running past its announced size is
      // malformed.
      if (!line(input, used, 1, step)) return {};
      if (!line_.empty()) step = Step::malformed;
      state_ = State::size_line;
      return {};
    case State::trailer:
      if (!line(input, used, kHeadLimit, step)) return {};
      if (line_.empty()) {
        step = Step::done;
      } else {
        // Trailer fields are counted and dropped. The 2 stands for the line end, so that many
        // short lines also reach the limit.
        trailer_ += line_.size() + 2;
        if (trailer_ > kHeadLimit) step = Step::too_large;
      }
      line_.clear();
      return {};
  }
  return {};
}

std::string format_response(int status, const Fields& headers, const std::string& body,
                            AnswerFraming framing) {
  // Sized once: the answer waits in its connection until the peer takes it,
  // and the budget counts what it holds, not its length.
  std::size_t size = 128 + body.size();
  // The 4 is for the ": " and the CR LF of each field.
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // An answer to HEAD still gives the length of the body it leaves out; a 204 has neither length
  // nor body.
  if (status != 204) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (framing.close) {
    out += "Connection: close\r\n";
  } else if (framing.keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (status != 204 && !framing.head) out += body;
  return out;
}

}  // namespace astrovane::local
