/*
 * Table-driven checks of the validators for keys, tokens, names, text, regions, origins and UTF-8.
 * Tables pair an input with its verdict, with most limits probed one step inside and one step
 * outside. The validators that return a Result go through expect_outcome, which compares the
 * refusal text exactly, while valid_token and is_utf8 give a bare bool and are checked directly.
 * The tests share only constants and helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/validators.hpp"

namespace astrovane {
namespace {

// These texts are compared byte for byte with the validator's own, so a rewording there has to be
// repeated here. The dash between the numbers is not ASCII, so both sources must hold it in the
// same encoding.
const char* const kIdempotencyMessage =
    "Idempotency-Key needs 16–128 ASCII letters/digits or _ . : -; begin with a letter/digit";
const char* const kNameMessage =
    "Database names need 3–40 lowercase letters, digits or hyphens; begin with a letter and end "
    "with a letter/digit";
const char* const kTextMessage = "Use a non-empty bounded value without control characters";
const char* const kRegionMessage = "Invalid region identifier";
const char* const kFormMessage =
    "Use a dashboard HTTPS origin without credentials, path, query or fragment";
const char* const kInvalidMessage = "Invalid dashboard origin";
const char* const kSchemeMessage =
    "HTTPS is required; localhost HTTP needs --allow-local-http. Do not include paths or secrets";

// Checks an outcome against the expected message, or success for nullptr.
// Every validator failure is a plain argument failure.
template <typename T>
void expect_outcome(const Result<T>& result, const char* message, const std::string& input) {
  // A null message means success, so the failure is not looked at: a successful result has none to
  // read.
  if (message == nullptr) {
    EXPECT_TRUE(result) << "refused: " << input;
    return;
  }
  // ASSERT leaves only this helper, which keeps error() from being called on a success; the
  // caller's loop goes on with its next row.
  ASSERT_FALSE(result) << "accepted: " << input;
  const Failure& failure = result.error();
  EXPECT_EQ(failure.code, Code::Argument) << input;
  EXPECT_STREQ(failure.message, message) << input;
  // A local refusal carries no trace of a server exchange: no HTTP status, retry delay or IDs, and
  // no hint that something may have changed.
  EXPECT_FALSE(failure.status || failure.retry_after_seconds || failure.credential_id ||
               failure.import_id || failure.mutation_may_have_succeeded)
      << input;
}

// Takes a string as the unit so that multi-byte characters can be repeated; the result has times *
// unit.size() bytes.
std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(Validators, Idempotency) {
  struct Case {
    std::string key;
    bool ok;
  };
  // The lengths 15/16 and 128/129 pin both ends of the range. The four punctuation marks are
  // refused only as the first character: the last row uses them all further in. Those refused rows
  // are 21 characters long, so length cannot be the cause.
  const Case cases[] = {
      {repeat("a", 15), false},
      {repeat("a", 16), true},
      {repeat("7", 128), true},
      {repeat("a", 129), false},
      {"", false},
      {"_" + repeat("a", 20), false},
      {"-" + repeat("a", 20), false},
      {"." + repeat("a", 20), false},
      {":" + repeat("a", 20), false},
      {"0" + repeat("a", 20), true},
      {repeat("a", 10) + "/" + repeat("a", 10), false},
      {repeat("a", 10) + " " + repeat("a", 10), false},
      {repeat("a", 10) + "\xc3\xa9" + repeat("a", 10), false},  // é
      {"Ab12:cd-ef-gh.ij_k9", true},
  };
  for (const Case& c : cases)
    expect_outcome(idempotency(c.key), c.ok ? nullptr : kIdempotencyMessage, c.key);
}

TEST(Validators, TokenForm) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  // 12 characters plus 31 make the 43 of the tail, covering upper case, lower case, digits,
  // underscore and hyphen. The whole token is then 4 + 32 + 1 + 43 = 80 characters.
  const std::string tail = "ABCxyz0189_-" + repeat("q", 31);
  ASSERT_EQ(tail.size(), 43u);
  const std::string good = "avm_" + hex + "_" + tail;
  ASSERT_EQ(good.size(), 80u);
  EXPECT_TRUE(valid_token(good));

  // Each copy changes one character and keeps the length at 80. Index 10 falls in the hex part (4
  // to 35), 36 is the second underscore, and 40 and 79 lie in the tail (37 to 79).
  std::string upper_hex = good;
  upper_hex[10] = 'A';
  std::string bad_separator = good;
  bad_separator[36] = '-';
  std::string equals = good;
  equals[79] = '=';
  std::string plus = good;
  plus[40] = '+';
  // Only the two length rows and the empty string differ from 80 characters; the 31 hex digits are
  // filled up with a "g" so that the alphabet alone is at fault.
  const std::string rejected[] = {
      good.substr(0, 79),
      good + "q",
      upper_hex,
      bad_separator,
      equals,
      plus,
      "avx_" + hex + "_" + tail,
      "AVM_" + hex + "_" + tail,
      "avm_" + hex.substr(0, 31) + "g_" + tail,
      "",
  };
  for (const std::string& token : rejected) EXPECT_FALSE(valid_token(token)) << token;
}

TEST(Validators, DatabaseName) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The lengths 2/3 and 40/41 pin the range. The rows with a wrong character or a wrong first or
  // last one are three characters long, which is allowed, so they fail for that character alone.
  // Doubled hyphens and a final digit are fine, as "a--9" shows.
  const Case cases[] = {
      {"ab", false},
      {"abc", true},
      {"a" + repeat("b", 39), true},
      {"a" + repeat("b", 40), false},
      {"1ab", false},
      {"-ab", false},
      {"ab-", false},
      {"aBc", false},
      {"a_c", false},
      {"a1-b2-3", true},
      {"a--9", true},
      {"", false},
  };
  for (const Case& c : cases) {
    expect_outcome(database_name(c.name), c.ok ? nullptr : kNameMessage, c.name);
  }
}

TEST(Validators, BoundedText) {
  struct Case {
    std::string value;
    bool ok;
  };
  const std::string e_acute = "\xc3\xa9";
  // The limit counts bytes, not characters: 50 two-byte letters are exactly 100 and pass, while 51
  // make 102 and fail. The row with a NUL gives its length explicitly, since a plain literal would
  // end at the NUL and leave the valid text "a".
  const Case cases[] = {
      {"", false},
      {repeat("x", 100), true},
      {repeat("x", 101), false},
      {repeat(e_acute, 50), true},
      {repeat(e_acute, 50) + "x", false},
      {repeat(e_acute, 51), false},
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\xc2\x85", false},                  // U+0085
      {"a\xc2\x9f", false},                  // U+009F
      {"a\xc2\xa0", true},                   // U+00A0, past the controls
      {"Z\xc3\xbcrich \xe6\x9d\xb1", true},  // non-ASCII letters
  };
  for (const Case& c : cases)
    expect_outcome(text(c.value, 100), c.ok ? nullptr : kTextMessage, c.value);
}

TEST(Validators, Region) {
  struct Case {
    std::string value;
    const char* message;
  };
  // Two messages show two stages. The bounded-text check, here with a limit of 40 bytes, comes
  // first, then the region alphabet. "eu\twest" breaks both rules and must report the first.
  const Case cases[] = {
      {"eu-west-1", nullptr},
      {"a", nullptr},
      {"Eu-west", kRegionMessage},
      {"eu_west", kRegionMessage},
      {"eu west", kRegionMessage},
      {"\xc3\xa9u", kRegionMessage},
      {"", kTextMessage},
      {repeat("a", 40), nullptr},
      {repeat("a", 41), kTextMessage},
      {"eu\twest", kTextMessage},
  };
  for (const Case& c : cases) expect_outcome(region(c.value), c.message, c.value);
}

// The three refusal texts mark how far the input got: the raw text is checked first, then whether
// it parses as a URL, then its scheme and parts.
TEST(Validators, Origin) {
  struct Case {
    std::string value;
    bool allow_local_http;
    const char* message;  // nullptr: accepted
    std::string href;     // the origin accepted
  };
  const Case cases[] = {
      // Accepted, normalised.
      {"https://dashboard.example", false, nullptr, "https://dashboard.example/"},
      {"https://dashboard.example/", false, nullptr, "https://dashboard.example/"},
      {"HTTPS://DASHBOARD.Example:443", false, nullptr, "https://dashboard.example/"},
      {"https://dashboard.example:8443/", false, nullptr, "https://dashboard.example:8443/"},
      {"https://127.0.0.1", false, nullptr, "https://127.0.0.1/"},
      // Local HTTP only with the flag.
      {"http://localhost:8080", false, kSchemeMessage, ""},
      {"http://localhost:8080", true, nullptr, "http://localhost:8080/"},
      {"http://127.0.0.1:9", true, nullptr, "http://127.0.0.1:9/"},
      {"http://127.1", true, nullptr, "http://127.0.0.1/"},
      {"http://[::1]:80/", true, nullptr, "http://[::1]/"},
      {"http://api.localhost", true, nullptr, "http://api.localhost/"},
      {"http://127.0.0.2", true, kSchemeMessage, ""},
      {"http://dashboard.example", true, kSchemeMessage, ""},
      {"http://localhost.example", true, kSchemeMessage, ""},
      // Anything beyond scheme, host and port.
      {"https://dashboard.example/api", false, kSchemeMessage, ""},
      {"https://user@dashboard.example", false, kSchemeMessage, ""},
      {"https://user:pw@dashboard.example", false, kSchemeMessage, ""},
      {"https://:pw@dashboard.example", false, kSchemeMessage, ""},
      {"https://dashboard.example?x=1", false, kSchemeMessage, ""},
      {"https://dashboard.example/?", false, kSchemeMessage, ""},
      {"https://dashboard.example#top", false, kSchemeMessage, ""},
      {"https://dashboard.example.", false, kSchemeMessage, ""},
      {"https://dashboard..example", false, kSchemeMessage, ""},
      {"ftp://dashboard.example", false, kSchemeMessage, ""},
      {"wss://dashboard.example", false, kSchemeMessage, ""},
      {"file:///etc", false, kSchemeMessage, ""},
      {"mailto:a@dashboard.example", false, kSchemeMessage, ""},
      // Whitespace, backslashes and size, before any parsing.
      {" https://dashboard.example", false, kFormMessage, ""},
      {"https://dashboard.example ", false, kFormMessage, ""},
      {"https://dash\tboard.example", false, kFormMessage, ""},
      {"https://dashboard.example\n", false, kFormMessage, ""},
      {"https://dashboard.example\r", false, kFormMessage, ""},
      {"https://dashboard.example\f", false, kFormMessage, ""},
      {"https:\\\\dashboard.example", false, kFormMessage, ""},
      {"https://" + repeat("a.", 496) + "example", false, kFormMessage, ""},  // 1007 bytes
      // Not a URL.
      {"dashboard.example", false, kInvalidMessage, ""},
      {"", false, kInvalidMessage, ""},
      {"https://", false, kInvalidMessage, ""},
      {"https://dashboard.example:99999", false, kInvalidMessage, ""},
      {"https://256.256.256.256", false, kInvalidMessage, ""},
  };
  for (const Case& c : cases) {
    const Result<Url> url = origin(c.value, c.allow_local_http);
    expect_outcome(url, c.message, c.value);
    // A failed expectation in the helper does not end this loop, so url may still hold a failure
    // here and must be tested before it is dereferenced.
    if (url && !c.message) {
      EXPECT_EQ(url->href(), c.href) << c.value;
    }
  }

  // The bound is on the text: 1000 bytes still parse.
  const std::string long_host = "https://" + repeat("a", 988) + ".dev";
  ASSERT_EQ(long_host.size(), 1000u);
  expect_outcome(origin(long_host, false), nullptr, "1000 bytes");
  // A trailing slash is accepted on shorter origins, so only the extra byte can cause this
  // refusal.
  expect_outcome(origin(long_host + "/", false), kFormMessage, "1001 bytes");
}

TEST(Validators, Utf8) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Accepted rows sit on the edges of the valid ranges and refused ones just past them: U+D7FF
  // against the surrogate U+D800, U+10FFFF against the next value. The slash is spelled in two,
  // three and four bytes, because a decoder has to refuse overlong forms at each length.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
      {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
      {"\xed\x9f\xbf", true},                          // U+D7FF
      {"\xc3", false},                                 // cut short
      {"\xe2\x82", false},
      {"\x80", false},      // lone continuation
      {"\xc0\xaf", false},  // overlong "/"
      {"\xe0\x80\xaf", false},
      {"\xf0\x80\x80\xaf", false},
      {"\xed\xa0\x80", false},      // U+D800
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xff", false},
      {"\xc3\x28", false},  // bad continuation
  };
  // PrintToString escapes the bytes, so a failing row that is not valid UTF-8 can still be read in
  // the report.
  for (const Case& c : cases) EXPECT_EQ(is_utf8(c.text), c.ok) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace astrovane
