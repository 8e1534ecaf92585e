#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "core/json.hpp"
#include "core/url.hpp"
#include "support/build_paths.hpp"

namespace astrovane {
namespace {

// The shared URL test cases, kept beside the project rather than in it.
const std::string kUrlData =
    std::string(test::source_dir()) + "/../shared/testdata/whatwg-urltestdata.json";

// Cases of the shared data that the parser deliberately does not pass, keyed
// by input, each with its reason. Cases with a base URL are never run: the
// parser takes absolute URLs only.
const std::map<std::string, const char*> kExcluded = {};

Json load_cases() {
  std::ifstream file(kUrlData, std::ios::binary);
  if (!file) return Json();
  std::stringstream text;
  text << file.rdbuf();
  return parse_json(text.str());
}

// The members the data gives for a parsed URL, derived from a Url.
std::map<std::string, std::string> components(const Url& url) {
  return {
      {"href", url.href()},
      {"protocol", url.scheme + ":"},
      {"username", url.username},
      {"password", url.password},
      {"host", url.host_and_port()},
      {"hostname", url.host.value_or("")},
      {"port", url.port ? std::to_string(*url.port) : ""},
      {"pathname", url.path},
      {"search", url.query && !url.query->empty() ? "?" + *url.query : ""},
      {"hash", url.fragment && !url.fragment->empty() ? "#" + *url.fragment : ""},
  };
}

// The scheme the parser would read from `input`, lowercased, or "".
std::string scheme_of(const std::string& input) {
  std::string scheme;
  std::size_t i = 0;
  while (i < input.size() && static_cast<unsigned char>(input[i]) <= 0x20) ++i;
  for (; i < input.size(); ++i) {
    const char c = input[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return scheme;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return "";
    }
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return "";
}

// Every absolute case of the data: the http and https ones, every failure, and
// the other schemes' successes as well, since they exercise the same states.
TEST(Url, PassesEveryAbsoluteCaseOfTheSharedData) {
  const Json cases = load_cases();
  if (cases.is_null())
    GTEST_SKIP() << "no URL test data at " << kUrlData
                 << " (the README's Tests section says how to supply it)";
  ASSERT_TRUE(cases.is_array());

  std::map<std::string, int> passed;  // "http(s)", "failure", "other"
  int excluded = 0;
  for (const Json& entry : cases) {
    if (!entry.is_object() || !entry.at("base").is_null()) continue;
    const std::string input = entry.at("input").get<std::string>();
    if (kExcluded.count(input) != 0) {
      ++excluded;
      continue;
    }
    SCOPED_TRACE("input: " + input);
    const std::optional<Url> url = parse_url(input);
    if (entry.value("failure", false)) {
      EXPECT_FALSE(url) << "parsed as " << url->href();
      if (!url) ++passed["failure"];
      continue;
    }
    EXPECT_TRUE(url) << "failed to parse";
    if (!url) continue;
    bool all = true;
    for (const auto& [name, value] : components(*url)) {
      const std::string expected = entry.at(name).get<std::string>();
      EXPECT_EQ(value, expected) << name;
      all = all && value == expected;
    }
    const std::string scheme = scheme_of(input);
    if (all) ++passed[scheme == "http" || scheme == "https" ? "http(s)" : "other"];
  }
  std::cout << "URL data: " << passed["http(s)"] << " http(s) cases, " << passed["failure"]
            << " failure cases and " << passed["other"] << " other cases passed; " << excluded
            << " excluded\n";
}

// A serialised URL reads back as itself, for every href in the data.
TEST(Url, HrefReparsesToItself) {
  const Json cases = load_cases();
  if (cases.is_null())
    GTEST_SKIP() << "no URL test data at " << kUrlData
                 << " (the README's Tests section says how to supply it)";
  for (const Json& entry : cases) {
    if (!entry.is_object() || !entry.contains("href")) continue;
    const std::string href = entry.at("href").get<std::string>();
    const std::optional<Url> url = parse_url(href);
    ASSERT_TRUE(url) << href;
    EXPECT_EQ(url->href(), href);
  }
}

// A few cases that stand without the shared data: the origins the program
// meets and one of each host form.
TEST(Url, ParsesOriginsAndHostForms) {
  struct Case {
    const char* input;
    const char* href;
    const char* host_and_port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", "127.0.0.1:8080"},
      {"https://dashboard.example", "https://dashboard.example/", "dashboard.example"},
      {" HTTPS://Dashboard.Example:443/ ", "https://dashboard.example/", "dashboard.example"},
      {"http://127.1", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0x7f.1:81/", "http://127.0.0.1:81/", "127.0.0.1:81"},
      {"http://0300.0250.0.1", "http://192.168.0.1/", "192.168.0.1"},
      {"http://[0:0::1]:80", "http://[::1]/", "[::1]"},
      {"http://[::ffff:192.168.0.1]", "http://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]"},
      {"https://b\xc3\xbc"
       "cher.example",
       "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      // Hyphens at a plain label's ends are left alone beside an IDN label.
      {"http://-My-.b\xc3\xbc.example", "http://-my-.xn--b-eha.example/", "-my-.xn--b-eha.example"},
      {"https://\xe2\x98\x83.example", "https://xn--n3h.example/", "xn--n3h.example"},
      {"https://%65x.com/a/./b/../c?q r#f g", "https://ex.com/a/c?q%20r#f%20g", "ex.com"},
      {"h\ttt\np://u:p@h/", "http://u:p@h/", "h"},
  };
  for (const Case& c : cases) {
    const std::optional<Url> url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->host_and_port(), c.host_and_port) << c.input;
  }
  const char* const failures[] = {
      "dashboard.example",  "http://",      "http://256.0.0.1",           "http://1.2.3.4.5",
      "http://0x100000000", "http://[::1",  "http://[1:2:3:4:5:6:7:8:9]", "http://a b/",
      "http://a:65536",     "https://x:y@",
  };
  for (const char* input : failures) EXPECT_FALSE(parse_url(input)) << input;
  // A NUL in a non-ASCII label is refused, not allowed to cut the label short.
  EXPECT_FALSE(parse_url("https://\xc3\xa9%00x.example"));
}

TEST(Url, EncodesPathSegments) {
  EXPECT_EQ(encode_path("a b\"#<>?^`{}/%~"), "a%20b%22%23%3C%3E%3F%5E%60%7B%7D/%~");
  EXPECT_EQ(encode_path("\x01\x7f\xc3\xa9"), "%01%7F%C3%A9");
}

TEST(Url, FormEncodesEverythingButUnreservedBytes) {
  EXPECT_EQ(form_urlencode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(form_urlencode("a b+c&d=e/~%"), "a+b%2Bc%26d%3De%2F%7E%25");
  EXPECT_EQ(form_urlencode("\xc3\xa9\n"), "%C3%A9%0A");
  EXPECT_EQ(form_urlencode(""), "");
}

}  // namespace
}  // namespace astrovane
