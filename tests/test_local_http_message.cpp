// The service's own reading of HTTP/1.1: request heads, the framing their
// headers announce, and chunked bodies taken in whatever pieces they arrive.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/message.hpp"

namespace astrovane::local {
namespace {

// Builds distinct, valid header fields up to a given count. The blank line that ends a head is
// left out, so a caller can put more fields after them and has to add the final line end itself.
std::string fields(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "X-Field-" + std::to_string(i) + ": v\r\n";
  return text;
}

TEST(LocalHttpMessage, ParsesRequestHeads) {
  struct Case {
    std::string head;
    std::string method;
    std::string path;
    bool http10;
    bool keep_alive;
  } cases[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a", false, true},
      {"GET /a HTTP/1.1\nHost: x\n\n", "GET", "/a", false, true},
      {"DELETE /a%20b/%zz HTTP/1.1\r\n\r\n", "DELETE", "/a b/%zz", false, true},
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", true, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/", true, true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", "GET", "/", true, false},
      {"GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nConnection: TE,CLOSE\r\n\r\n", "GET", "/",
       false, false},
      {"HEAD / HTTP/1.1\r\n" + fields(kHeaderFieldLimit) + "\r\n", "HEAD", "/", false, true},
  };
  for (const auto& c : cases) {
    HttpRefusal refusal{};
    const auto request = parse_head(c.head, refusal);
    ASSERT_TRUE(request) << c.head;
    EXPECT_EQ(request->method, c.method) << c.head;
    EXPECT_EQ(request->path, c.path) << c.head;
    EXPECT_EQ(request->http10, c.http10) << c.head;
    EXPECT_EQ(request->keep_alive, c.keep_alive) << c.head;
  }
}

// In the query a plus sign becomes a blank and %21 an exclamation mark. "flag" without an equals
// sign is present with an empty value, and "=x" is a parameter whose name is empty.
TEST(LocalHttpMessage, KeepsHeaderValuesAndDecodesTheQuery) {
  HttpRefusal refusal{};
  const auto request = parse_head(
      "GET /list?q=a+b%21&page=2&flag&&=x HTTP/1.1\r\nX-Mixed-Case:  one\ttwo  \r\n"
      "x-mixed-case: second\r\nEmpty:\r\n\r\n",
      refusal);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->path, "/list");
  EXPECT_EQ(request->param("q"), "a b!");
  EXPECT_EQ(request->param("page"), "2");
  EXPECT_TRUE(request->has_param("flag"));
  EXPECT_EQ(request->param("flag"), "");
  EXPECT_TRUE(request->has_param(""));
  EXPECT_FALSE(request->has_param("missing"));
  // Names are looked up without regard to case; values lose their outer blanks only.
  EXPECT_EQ(request->header("X-MIXED-CASE"), "one\ttwo");
  // The lookup above returned the first of the two values; the count is how a caller notices that
  // a header was repeated.
  EXPECT_EQ(request->header_count("x-mixed-case"), 2u);
  // A header with an empty value is still present. has_header() tells it apart from a missing one,
  // which the value alone might not.
  EXPECT_TRUE(request->has_header("empty"));
  EXPECT_EQ(request->header("Empty"), "");
}

// A version that is well formed but not served gets 505, while one that does not read as a version
// at all, such as "http/1.1" in lower case, is a malformed request with 400. The last case has one
// field more than the limit and pairs with the accepted head that has exactly the limit.
TEST(LocalHttpMessage, RefusesMalformedHeadsWithTheirStatus) {
  struct Case {
    const char* what;
    std::string head;
    int status;
    const char* code;
  } cases[] = {
      {"nothing", "", 400, "malformed_request"},
      {"a request line of one word", "GET\r\n\r\n", 400, "malformed_request"},
      {"no version", "GET /\r\n\r\n", 400, "malformed_request"},
      {"an absolute target", "GET http://x/ HTTP/1.1\r\n\r\n", 400, "malformed_request"},
      {"an asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", 400, "malformed_request"},
      {"a space in the target", "GET /a b HTTP/1.1\r\n\r\n", 400, "malformed_request"},
      {"a control in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400, "malformed_request"},
      {"a method that is no token", "G(T / HTTP/1.1\r\n\r\n", 400, "malformed_request"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", 505, "http_version_not_supported"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", 505, "http_version_not_supported"},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 505, "http_version_not_supported"},
      {"a version in lower case", "GET / http/1.1\r\n\r\n", 400, "malformed_request"},
      {"not a version", "GET / HTTX/1.1\r\n\r\n", 400, "malformed_request"},
      {"a field without a colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400, "malformed_request"},
      {"white space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400,
       "malformed_request"},
      {"a folded value", "GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n", 400, "malformed_request"},
      {"a folded field", "GET / HTTP/1.1\r\nX-A: one\r\n\tX-B: two\r\n\r\n", 400,
       "malformed_request"},
      {"a control in a value", "GET / HTTP/1.1\r\nX-A: a\x01z\r\n\r\n", 400, "malformed_request"},
      {"DEL in a value", "GET / HTTP/1.1\r\nX-A: a\x7fz\r\n\r\n", 400, "malformed_request"},
      {"a bare CR in a value", "GET / HTTP/1.1\r\nX-A: a\rz\r\n\r\n", 400, "malformed_request"},
      {"one field too many", "GET / HTTP/1.1\r\n" + fields(kHeaderFieldLimit + 1) + "\r\n", 431,
       "too_many_header_fields"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty refusal, so a status or code left by the case before cannot
    // make this one pass.
    HttpRefusal refusal{};
    EXPECT_FALSE(parse_head(c.head, refusal)) << c.what;
    EXPECT_EQ(refusal.status, c.status) << c.what;
    // The code is a C string, so its text has to be compared; EXPECT_EQ would compare the two
    // pointers.
    EXPECT_STREQ(refusal.code, c.code) << c.what;
  }
}

// Checks how the end of a body is determined. Repeated lengths pass when their values agree, as
// 007 and 7 do. The largest length accepted here has 18 digits and the next number, with 19, is
// refused. A length next to a chunked encoding is refused because the two could disagree on where
// the body ends and the next request begins.
TEST(LocalHttpMessage, ReadsTheFramingTheHeadersAnnounce) {
  struct Case {
    std::string fields;
    int status;  // 0: accepted
    const char* code;
    bool chunked;
    // Compared for accepted cases only; in the refused ones this value and the flag before it are
    // fillers.
    std::size_t length;
  } cases[] = {
      {"", 0, nullptr, false, 0},
      {"Content-Length: 5\r\n", 0, nullptr, false, 5},
      {"Content-Length: 007\r\ncontent-length: 7\r\n", 0, nullptr, false, 7},
      {"Content-Length: 999999999999999999\r\n", 0, nullptr, false, 999999999999999999u},
      {"Transfer-Encoding: chunked\r\n", 0, nullptr, true, 0},
      {"Transfer-Encoding: Chunked\r\n", 0, nullptr, true, 0},
      {"Expect: 100-Continue\r\nContent-Length: 1\r\n", 0, nullptr, false, 1},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", 400, "invalid_content_length", false, 0},
      {"Content-Length: -1\r\n", 400, "invalid_content_length", false, 0},
      {"Content-Length: +1\r\n", 400, "invalid_content_length", false, 0},
      {"Content-Length: 1 2\r\n", 400, "invalid_content_length", false, 0},
      {"Content-Length: 0x10\r\n", 400, "invalid_content_length", false, 0},
      {"Content-Length:\r\n", 400, "invalid_content_length", false, 0},
      {"Content-Length: 1000000000000000000\r\n", 400, "invalid_content_length", false, 0},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400, "malformed_request", false, 0},
      {"Transfer-Encoding: gzip, chunked\r\n", 501, "transfer_encoding_not_supported", false, 0},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 501,
       "transfer_encoding_not_supported", false, 0},
      {"Transfer-Encoding: identity\r\n", 501, "transfer_encoding_not_supported", false, 0},
      {"Content-Encoding: identity\r\nContent-Length: 1\r\n", 415, "content_encoding_not_supported",
       false, 0},
      {"Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 415,
       "content_encoding_not_supported", false, 0},
      {"Expect: something\r\n", 417, "expectation_not_supported", false, 0},
  };
  for (const auto& c : cases) {
    HttpRefusal refusal{};
    // All the heads in this table are well formed by themselves. The refusal has to come from
    // body_framing(), which is why the parsed request is asserted first.
    const auto request = parse_head("POST / HTTP/1.1\r\n" + c.fields + "\r\n", refusal);
    ASSERT_TRUE(request) << c.fields;
    const auto framing = body_framing(*request, refusal);
    if (c.status == 0) {
      ASSERT_TRUE(framing) << c.fields << refusal.code;
      EXPECT_EQ(framing->chunked, c.chunked) << c.fields;
      EXPECT_EQ(framing->length, c.length) << c.fields;
    } else {
      EXPECT_FALSE(framing) << c.fields;
      EXPECT_EQ(refusal.status, c.status) << c.fields;
      EXPECT_STREQ(refusal.code, c.code) << c.fields;
    }
  }
}

// What a decoder makes of `input` fed in pieces of `step` bytes: the body,
// the step it ended on, and how many bytes of the input it took.
struct Decoded {
  std::string body;
  // Starting at "more" is what lets the loop in decode() run its first round.
  BodyDecoder::Step step = BodyDecoder::Step::more;
  std::size_t used = 0;
};

Decoded decode(const Framing& framing, std::size_t limit, const std::string& input,
               std::size_t step) {
  BodyDecoder decoder(framing, limit);
  Decoded out;
  // There is no increment here because the position moves by what the decoder took. The loop ends
  // when the input is used up or the decoder reports anything other than "more".
  for (std::size_t at = 0; at < input.size() && out.step == BodyDecoder::Step::more;) {
    // substr shortens the last piece by itself when fewer than `step` bytes are left.
    const std::string_view piece = std::string_view(input).substr(at, step);
    std::size_t used = 0;
    // Returning true asks for more data; a receiver that returns false makes the decoder stop,
    // which another test covers.
    out.step = decoder.feed(piece, used, [&](std::string_view data) {
      out.body.append(data);
      return true;
    });
    EXPECT_LE(used, piece.size());
    // A decoder that wants more must have taken the whole piece, so its caller never has to keep a
    // rest and offer it again. With pieces of 3, "5\r\nhello\r\n0\r\n\r\n" goes in as five full
    // pieces and ends at byte 15.
    if (out.step == BodyDecoder::Step::more) {
      EXPECT_EQ(used, piece.size());
    }
    out.used += used;
    at += used;
  }
  return out;
}

// Each input must give the same result however it is cut up, so the decoder has to carry its state
// across pieces that end inside a size, a line end or a trailer. The used count of a finished body
// shows where the next request starts: after "0\r\n\r\n" it is 5, and the GET behind it is left
// alone.
TEST(LocalHttpMessage, DecodesBodiesInAnyPieces) {
  const Framing chunked{true, 0};
  const Framing sized{false, 5};
  // A single trailer line longer than the bound, which ends as malformed. Many shorter lines that
  // pass the bound together end differently, as the next test shows.
  const std::string long_trailer = "0\r\nX-T: " + std::string(kHeadLimit, 't') + "\r\n\r\n";
  struct Case {
    const char* what;
    Framing framing;
    // Bounds the decoded body, not the bytes on the wire. A chunk of 5 under a bound of 4 is
    // refused from its size line, before any data is handed on; chunks of 3 and 4 under a bound of
    // 6 fail at the second size, since 3 + 4 = 7.
    std::size_t limit;
    std::string input;
    BodyDecoder::Step step;
    // What the receiver got up to the end, also in the failing cases. Data is handed on as it
    // comes, so "hello" has already been delivered when the missing line end after it is found.
    std::string body;
    std::size_t used;  // of the input, when it ended
  } cases[] = {
      {"one chunk", chunked, 100, "5\r\nhello\r\n0\r\n\r\n", BodyDecoder::Step::done, "hello", 15},
      {"chunks, an extension and a trailer", chunked, 100,
       "3;x=1\r\nhel\r\n2\r\nlo\r\n0\r\nX-Done: 1\r\n\r\n", BodyDecoder::Step::done, "hello", 35},
      {"line ends without CR", chunked, 100, "5\nhello\n0\n\n", BodyDecoder::Step::done, "hello",
       11},
      {"hex sizes of either case", chunked, 100, "A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
       BodyDecoder::Step::done, "01234567890123456789", 35},
      {"a next request after the body", chunked, 100, "0\r\n\r\nGET / HTTP/1.1\r\n",
       BodyDecoder::Step::done, "", 5},
      {"a sized body and what follows it", sized, 100, "helloGET", BodyDecoder::Step::done, "hello",
       5},
      {"a size that is not hex", chunked, 100, "z\r\n", BodyDecoder::Step::malformed, "", 0},
      {"an empty size line", chunked, 100, "\r\n", BodyDecoder::Step::malformed, "", 0},
      {"sixteen hex digits", chunked, 1000, "0000000000000001\r\nx\r\n0\r\n\r\n",
       BodyDecoder::Step::malformed, "", 0},
      {"data without its line end", chunked, 100, "5\r\nhelloX\r\n0\r\n\r\n",
       BodyDecoder::Step::malformed, "hello", 0},
      {"a size line past 1 KiB", chunked, 100, "5;" + std::string(1100, 'e') + "\r\n",
       BodyDecoder::Step::malformed, "", 0},
      {"a chunk past the bound", chunked, 4, "5\r\nhello\r\n0\r\n\r\n",
       BodyDecoder::Step::too_large, "", 0},
      {"chunks that pass the bound together", chunked, 6, "3\r\nhel\r\n4\r\nlo!!\r\n0\r\n\r\n",
       BodyDecoder::Step::too_large, "hel", 0},
      {"a trailer past the head's bound", chunked, 100, long_trailer, BodyDecoder::Step::malformed,
       "", 0},
  };
  for (const auto& c : cases) {
    // The whole input at once, then single bytes, which split every CR LF pair, then pieces of
    // three, whose cuts fall at shifting places.
    for (const std::size_t step : {c.input.size(), std::size_t{1}, std::size_t{3}}) {
      const Decoded decoded = decode(c.framing, c.limit, c.input, step);
      EXPECT_EQ(decoded.step, c.step) << c.what << ", pieces of " << step;
      EXPECT_EQ(decoded.body, c.body) << c.what << ", pieces of " << step;
      // How much was taken matters only for a finished body, where the next request may follow.
      // The failing cases have 0 there as a filler.
      if (c.step == BodyDecoder::Step::done) {
        EXPECT_EQ(decoded.used, c.used) << c.what << ", pieces of " << step;
      }
    }
  }
}

TEST(LocalHttpMessage, BoundsATrailerOfManyLines) {
  // The lines added below are 1007 bytes each, and they are added until the text as a whole passes
  // kHeadLimit, so the bound has to count the trailer's lines together.
  std::string trailer = "0\r\n";
  while (trailer.size() <= kHeadLimit) trailer += "X-T: " + std::string(1000, 't') + "\r\n";
  const Decoded decoded = decode(Framing{true, 0}, 100, trailer + "\r\n", 4096);
  // Unlike the single overlong trailer line, which is malformed, a trailer that grows past the
  // bound line by line is too large.
  EXPECT_EQ(decoded.step, BodyDecoder::Step::too_large);
}

TEST(LocalHttpMessage, StopsWhenTheReceiverRefusesAPiece) {
  BodyDecoder decoder(Framing{true, 0}, 100);
  std::size_t used = 0;
  int pieces = 0;
  // The receiver accepts the first piece, when the count becomes 1, and refuses the second, when
  // it becomes 2. All of the input is in this one call, so the decoder has to stop with bytes
  // still in hand.
  const auto step = decoder.feed("3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", used,
                                 [&](std::string_view) { return ++pieces < 2; });
  EXPECT_EQ(step, BodyDecoder::Step::stopped);
  // The count stays at 2, so the receiver was not called again after its refusal.
  EXPECT_EQ(pieces, 2);
}

// Each case passes the same header and the same two-byte body, and only the status and the framing
// change the answer. The three flags, in order, add "Connection: close", add "Connection:
// keep-alive", and leave out the body while its Content-Length of 2 stays, as an answer to HEAD
// needs. A 204 drops both the body and its length, and a status without a known phrase is called
// "Unknown".
TEST(LocalHttpMessage, FormatsAnswersForTheirExchange) {
  struct Case {
    int status;
    AnswerFraming framing;
    std::string expected;
  } cases[] = {
      {200, {}, "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\n{}"},
      {200,
       {true, false, false},
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n"
       "Connection: close\r\n\r\n{}"},
      {200,
       {false, true, false},
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n"
       "Connection: keep-alive\r\n\r\n{}"},
      {404, {false, false, true}, "HTTP/1.1 404 Not Found\r\nX-A: 1\r\nContent-Length: 2\r\n\r\n"},
      {204, {}, "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"},
      {599, {}, "HTTP/1.1 599 Unknown\r\nX-A: 1\r\nContent-Length: 2\r\n\r\n{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_response(c.status, {{"X-A", "1"}}, "{}", c.framing), c.expected) << c.status;
  }
  // This works on the raw start of a request, without a parsed head, and the method with its blank
  // is enough. The blank keeps "HEADER" from matching, and the lower case form is refused because
  // methods are case-sensitive.
  EXPECT_TRUE(announces_head("HEAD / HTTP/1.1"));
  EXPECT_TRUE(announces_head("HEAD "));
  EXPECT_FALSE(announces_head("HEADER / HTTP/1.1"));
  EXPECT_FALSE(announces_head("head / HTTP/1.1"));
}

}  // namespace
}  // namespace astrovane::local
