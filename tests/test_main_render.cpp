/*
 * Checks the exact text render() writes for an outcome, the stream it goes to and the status it
 * returns. Successes, and failures in compact form, belong on the output stream; a pretty failure
 * belongs on the error stream. One helper runs render() on two string streams and returns
 * everything, so a test can also see that the other stream stayed empty. The write-failure test
 * calls render() itself, because it needs an output stream that refuses bytes.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "lib/json.hpp"
#include "main/render.hpp"

namespace astrovane {
namespace {

struct Rendered {
  int status;
  std::string out;
  std::string err;
};

// Both streams are new on each call, so the compact and pretty runs of one outcome cannot mix. A
// plain Json argument converts to a successful outcome, while fail() makes a failed one.
Rendered render_to_strings(const Result<Json>& outcome, bool compact) {
  std::ostringstream out, err;
  const int status = render(outcome, compact, out, err);
  return {status, out.str(), err.str()};
}

// Two tests spell this message out in their expected documents, so a change here must be repeated
// there.
const Failure kNoWorkspace(Code::Argument, "Select --workspace or set ASTROVANE_WORKSPACE_ID");

TEST(Render, SuccessGoesToStandardOutputInBothForms) {
  // Keys arrive in descending order and come out ascending, at every depth.
  const Json result = parse_json(R"({"z":{"b":[],"a":{}},"m":[1,{"y":true,"x":null}],"a":"s"})");

  const Rendered compact = render_to_strings(result, true);
  EXPECT_EQ(compact.status, 0);
  EXPECT_EQ(compact.out,
            R"({"ok":true,"result":{"a":"s","m":[1,{"x":null,"y":true}],"z":{"a":{},"b":[]}}})"
            "\n");
  EXPECT_EQ(compact.err, "");

  // Empty containers stay on one line as {} and [] even here, while filled ones indent two spaces
  // per level.
  const Rendered pretty = render_to_strings(result, false);
  EXPECT_EQ(pretty.status, 0);
  EXPECT_EQ(pretty.out,
            "{\n"
            "  \"ok\": true,\n"
            "  \"result\": {\n"
            "    \"a\": \"s\",\n"
            "    \"m\": [\n"
            "      1,\n"
            "      {\n"
            "        \"x\": null,\n"
            "        \"y\": true\n"
            "      }\n"
            "    ],\n"
            "    \"z\": {\n"
            "      \"a\": {},\n"
            "      \"b\": []\n"
            "    }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(pretty.err, "");
}

TEST(Render, EmptyResultObjectStaysOnOneLine) {
  EXPECT_EQ(render_to_strings(Json::object(), true).out, "{\"ok\":true,\"result\":{}}\n");
  EXPECT_EQ(render_to_strings(Json::object(), false).out,
            "{\n  \"ok\": true,\n  \"result\": {}\n}\n");
}

TEST(Render, FailureWithoutJsonGoesPrettyToStandardError) {
  const Rendered r = render_to_strings(fail(kNoWorkspace), false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Keys are sorted at the top level too, so "error" comes before "ok".
  EXPECT_EQ(r.err,
            "{\n"
            "  \"error\": {\n"
            "    \"code\": \"KVD_CLI_ARGUMENT\",\n"
            "    \"message\": \"Select --workspace or set ASTROVANE_WORKSPACE_ID\",\n"
            "    \"mutation_may_have_succeeded\": false\n"
            "  },\n"
            "  \"ok\": false\n"
            "}\n");
}

TEST(Render, FailureWithJsonGoesCompactToStandardOutput) {
  // The same failure as above: the compact flag alone moves it to the output stream, and the
  // status stays 1.
  const Rendered r = render_to_strings(fail(kNoWorkspace), true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, R"({"error":{"code":"KVD_CLI_ARGUMENT","message":"Select --workspace or set )"
                   R"(ASTROVANE_WORKSPACE_ID","mutation_may_have_succeeded":false},"ok":false})"
                   "\n");
  EXPECT_EQ(r.err, "");
}

TEST(Render, StringsAreEscapedOnlyWhereNeeded) {
  // The row of control characters passes its length, 4, because its first byte is NUL and would
  // otherwise end the string at once.
  const struct {
    std::string value;
    // Includes the surrounding quotes, so a match also shows that nothing was added at either end
    // of the string.
    std::string written;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      // C1 controls, which terminals may act on, never go out raw; U+00A0 does.
      {"\xc2\x80|\xc2\x9b[2J|\xc2\x9f", R"("\u0080|\u009b[2J|\u009f")"},
      {"\xc2\xa0\xc3\x82\xc2\x9b", "\"\xc2\xa0\xc3\x82\\u009b\""},
      // Characters that reorder or split what a terminal shows never go out
      // raw either: the bidirectional controls, the line and paragraph
      // separators and U+FEFF. Their neighbours U+200B, U+200D, U+2027,
      // U+202F, U+2030, U+2065, U+206A and U+FEFE stay as they are.
      {"\xe2\x80\x8e\xe2\x80\x8f|\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       R"("\u200e\u200f|\u202a\u202b\u202c\u202d\u202e")"},
      {"id\xe2\x81\xa6"
       "1\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9|\xe2\x80\xa8\xe2\x80\xa9|\xef\xbb\xbf",
       R"("id\u20661\u2067\u2068\u2069|\u2028\u2029|\ufeff")"},
      {"\xe2\x80\x8b\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x80\xb0\xe2\x81\xa5\xe2\x81\xaa\xef"
       "\xbb\xbe",
       "\"\xe2\x80\x8b\xe2\x80\x8d\xe2\x80\xa7\xe2\x80\xaf\xe2\x80\xb0\xe2\x81\xa5\xe2\x81\xaa\xef"
       "\xbb\xbe\""},
      {"a/b", R"("a/b")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  // No row may use the value "v", which would give the object below the same key twice.
  for (const auto& c : cases) {
    // Names are written by the same rules as values.
    const Json result = {{"v", c.value}, {c.value, 1}};
    for (const bool compact : {true, false}) {
      const std::string out = render_to_strings(result, compact).out;
      const std::string member = compact ? "\"v\":" + c.written : "\"v\": " + c.written;
      EXPECT_NE(out.find(member), std::string::npos) << out;
      EXPECT_NE(out.find(c.written + (compact ? ":1" : ": 1")), std::string::npos) << out;
      // Parsing the text back must give the original strings, so escaping loses nothing.
      EXPECT_EQ(parse_json(out)["result"], result);
    }
  }
}

// A stream that takes the first `room` bytes and then refuses, as a full
// device or a closed descriptor does.
class RefusingBuffer : public std::streambuf {
 public:
  explicit RefusingBuffer(std::size_t room) : room_(room) {}

 protected:
  // No put area is ever set, so the base class passes each byte through here and the count is
  // exact.
  int_type overflow(int_type c) override {
    if (room_ == 0) return traits_type::eof();
    --room_;
    // Any result other than eof means the byte was accepted.
    return traits_type::not_eof(c);
  }

 private:
  std::size_t room_;
};

TEST(Render, DocumentNotWrittenWholeIsAFailure) {
  // Room 0 fails on the first byte, room 10 partway through, as both documents are longer than
  // that.
  for (const std::size_t room : {std::size_t{0}, std::size_t{10}}) {
    for (const bool success : {true, false}) {
      SCOPED_TRACE(std::to_string(room) + (success ? " success" : " failure"));
      // Made anew each round, since writing uses up the room.
      RefusingBuffer refusing(room);
      std::ostream out(&refusing);
      std::ostringstream err;
      const Result<Json> outcome =
          success ? Result<Json>(Json{{"token", "secret"}}) : Result<Json>(fail(kNoWorkspace));
      // Compact form sends the failure document to the refusing stream as well; even a successful
      // outcome must then return 1.
      EXPECT_EQ(render(outcome, /*compact=*/true, out, err), 1);
      // The error stream holds this line alone, with no part of the result.
      EXPECT_EQ(err.str(), "error: the result could not be written completely\n");
    }
  }
}

TEST(Render, FailureMembersFollowKeyOrder) {
  // The optional members are set in a different order from the one they are written in. Left
  // unset, as in kNoWorkspace, they do not appear at all.
  Failure failure(Code::RateLimit, "m");
  failure.status = 429;
  failure.retry_after_seconds = 30;
  // Given as 32 uppercase digits without hyphens, and written in lowercase groups of 8, 4, 4, 4
  // and 12.
  failure.operation_id = Uuid::parse("0B1C2D3E4F5A6B7C8D9E0F1A2B3C4D5E");
  EXPECT_EQ(render_to_strings(fail(failure), true).out,
            R"({"error":{"code":"KVD_CLI_RATE_LIMIT","message":"m",)"
            R"("mutation_may_have_succeeded":false,)"
            R"("operation_id":"0b1c2d3e-4f5a-6b7c-8d9e-0f1a2b3c4d5e",)"
            R"("retry_after_seconds":30,"status":429},)"
            R"("ok":false})"
            "\n");
}

}  // namespace
}  // namespace astrovane
