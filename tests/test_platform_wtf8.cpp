#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/validators.hpp"
#include "platform/wtf8.hpp"

namespace astrovane {
namespace {

TEST(Wtf8, ConvertsUtf16AndBackExactly) {
  struct Case {
    std::u16string wide;
    std::string bytes;
    bool valid_utf8;
  };
  const Case cases[] = {
      {u"", "", true},
      {u"dump.sql", "dump.sql", true},
      {u"b\u00fccher.sql",
       "b\xc3\xbc"
       "cher.sql",
       true},
      {u"\u20ac\U0001F600", "\xe2\x82\xac\xf0\x9f\x98\x80", true},
      // Unpaired surrogates: alone, at either end, a trail before a lead.
      {u"a\xD800z", "a\xed\xa0\x80z", false},
      {u"\xDFFF", "\xed\xbf\xbf", false},
      {u"x\xDBFF", "x\xed\xaf\xbf", false},
      {u"\xDC00\xD800", "\xed\xb0\x80\xed\xa0\x80", false},
  };
  for (const Case& c : cases) {
    const std::string bytes = wtf8_from_utf16(c.wide);
    EXPECT_EQ(bytes, c.bytes) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_utf8(bytes), c.valid_utf8) << testing::PrintToString(c.bytes);
    EXPECT_EQ(utf16_from_wtf8(bytes), c.wide) << testing::PrintToString(c.bytes);
  }
}

TEST(Wtf8, RefusesBytesThatNoUtf16StringProduces) {
  const std::string refused[] = {
      "\x80",                      // a lone continuation byte
      "\xc3",                      // cut short
      "\xc0\xaf",                  // overlong
      "\xe0\x80\xaf",              // overlong
      "\xf4\x90\x80\x80",          // past U+10FFFF
      "\xff",                      // never valid
      "\xed\xa0\x80\xed\xb0\x80",  // a lead and a trail written apart
  };
  for (const std::string& bytes : refused) {
    EXPECT_FALSE(utf16_from_wtf8(bytes)) << testing::PrintToString(bytes);
  }
}

TEST(Wtf8, Utf8FromUtf16leTakesOnlyValidUtf16) {
  const auto le = [](std::u16string_view text) {
    std::string bytes;
    for (char16_t unit : text) {
      bytes.push_back(static_cast<char>(unit & 0xff));
      bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
  };
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"", ""},
      {le(u"\ufeff_avm\r\n"), "\xef\xbb\xbf_avm\r\n"},
      {le(u"z\u00fcz \u20ac\U0001F511"), "z\xc3\xbcz \xe2\x82\xac\xf0\x9f\x94\x91"},
      {le(u"\uffff\U0010FFFF"), "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
      {std::string("a\0\0\0", 4), std::string("a\0", 2)},
      // An odd number of bytes, and every unpaired surrogate.
      {"a", std::nullopt},
      {le(u"ab") + "c", std::nullopt},
      {le(u"a\xD800"), std::nullopt},
      {le(u"\xDBFFz"), std::nullopt},
      {le(u"\xDC00"), std::nullopt},
      {le(u"\xDC00\xD800"), std::nullopt},
      {le(u"\xD800\xD800\xDC00"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_from_utf16le(c.bytes), c.text) << testing::PrintToString(c.bytes);
  }
}

TEST(Wtf8, WholeSequencesLengthHoldsBackOnlyACutSequence) {
  struct Case {
    std::string bytes;
    std::size_t whole;
  };
  const Case cases[] = {
      {"", 0},
      {"ascii", 5},
      {"Z\xc3\xbc", 3},         // ends on a whole 2-byte sequence
      {"Z\xc3", 1},             // a 2-byte sequence cut after its lead
      {"\xe2\x80", 0},          // a 3-byte sequence cut after two bytes
      {"a\xe2\x80\x94", 4},     // whole
      {"a\xf0\x9f\x98", 1},     // a 4-byte sequence cut after three bytes
      {"\xf0\x9f\x98\x80", 4},  // whole
      {"a\x80\x80\x80", 4},     // stray continuation bytes: nothing to wait for
      {"a\xff", 2},             // never valid: nothing to wait for
  };
  for (const Case& c : cases) {
    EXPECT_EQ(whole_sequences_length(c.bytes), c.whole) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace astrovane
