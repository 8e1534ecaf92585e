// The fuzz target of astrovane-local's reading of a request: its head, the
// framing the head announces, and the body decoded in pieces.

#include <algorithm>
#include <cstdlib>
#include <string>

#include "http/message.hpp"
#include "targets.hpp"

namespace astrovane::fuzz {
namespace {

using local::BodyDecoder;

void check(bool holds) {
  if (!holds) std::abort();
}

// Where the head that begins `text` ends, just past its empty line, as the
// transport finds it; 0 when it does not end.
std::size_t head_end(std::string_view text) {
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos;
       lf = text.find('\n', lf + 1)) {
    if (lf + 1 < text.size() && text[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < text.size() && text[lf + 1] == '\r' && text[lf + 2] == '\n') return lf + 3;
  }
  return 0;
}

struct Decoded {
  BodyDecoder::Step step = BodyDecoder::Step::more;
  std::string body;
  std::size_t used = 0;
};

// Feeds `input` to a fresh decoder in pieces of `piece` bytes, as reads off a
// socket would come, until the body ends or fails.
Decoded decode(const local::Framing& framing, std::size_t limit, std::string_view input,
               std::size_t piece) {
  BodyDecoder decoder(framing, limit);
  Decoded out;
  while (out.used < input.size() && out.step == BodyDecoder::Step::more) {
    const std::string_view next = input.substr(out.used, piece);
    std::size_t used = 0;
    out.step = decoder.feed(next, used, [&](std::string_view data) {
      out.body.append(data);
      return true;
    });
    check(used <= next.size());
    // A body that goes on takes every byte it is given.
    check(out.step != BodyDecoder::Step::more || used == next.size());
    out.used += used;
    // What it keeps is one line of framing, within the head's bound.
    check(decoder.held() <= 2 * local::kHeadLimit + 64);
  }
  return out;
}

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

}  // namespace

void request_head(std::string_view input) {
  if (input.empty()) return;
  // The first byte picks the body's bound and the size of the pieces that a
  // second decoding takes it in.
  static constexpr std::size_t kLimits[] = {0, 1, 7, 64, 4096, 64 * 1024};
  const auto select = static_cast<unsigned char>(input[0]);
  const std::size_t limit = kLimits[select % std::size(kLimits)];
  const std::size_t piece = 1 + select / std::size(kLimits) % 16;
  input.remove_prefix(1);

  const std::size_t end = head_end(input);
  const std::string_view head = end == 0 ? input : input.substr(0, end);
  local::HttpRefusal refusal{};
  const auto request = local::parse_head(head, refusal);
  if (!request) {
    check(refusal.status == 400 || refusal.status == 431 || refusal.status == 505);
    return;
  }
  check(!request->method.empty() && !request->path.empty() && request->path.front() == '/');
  check(request->headers.size() <= local::kHeaderFieldLimit);
  for (const auto& [name, value] : request->headers) {
    check(!name.empty());
    check(std::none_of(value.begin(), value.end(), is_control));
    check(value.empty() || (value.front() != ' ' && value.back() != ' '));
  }
  check(!request->http10 || !request->keep_alive || request->has_header("Connection"));
  check(request->held() >= sizeof *request);

  const auto framing = local::body_framing(*request, refusal);
  if (!framing) {
    check(refusal.status == 400 || refusal.status == 415 || refusal.status == 417 ||
          refusal.status == 501);
    return;
  }
  check(!framing->chunked || !request->has_header("Content-Length"));
  if (end == 0) return;

  // The body whole, then in pieces: how the bytes arrive changes nothing.
  const std::string_view rest = input.substr(end);
  const Decoded whole = decode(*framing, limit, rest, rest.size() + 1);
  const Decoded pieces = decode(*framing, limit, rest, piece);
  check(whole.step == pieces.step);
  check(whole.body == pieces.body);
  if (whole.step == BodyDecoder::Step::done) check(whole.used == pieces.used);
  // The body never passes its bound: a chunked one its limit, a sized one
  // its length.
  if (framing->chunked) {
    check(whole.body.size() <= limit);
  } else {
    check(whole.body.size() <= framing->length);
    check(whole.step != BodyDecoder::Step::done || whole.body.size() == framing->length);
  }
}

}  // namespace astrovane::fuzz
