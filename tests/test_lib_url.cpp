/*
 * Runs a shared JSON file of URL cases through parse_url and compares each parsed component with
 * the recorded one. An entry is checked only if it is an object without a base URL, and either
 * expects a failure or has an http or https input. The scheme is read from the raw input by a
 * small scanner here rather than by the parser under test, so a parser error can't change which
 * cases are chosen. A missing data file skips the test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "lib/json.hpp"
#include "lib/url.hpp"

namespace astrovane {
namespace {

// The shared URL test cases, kept beside the project rather than in it.
const char* const kUrlData = ASTROVANE_SOURCE_DIR "/../shared/testdata/whatwg-urltestdata.json";

// Cases of the shared data that this parser deliberately does not pass, each
// with the reason. Keyed by input.
const std::map<std::string, const char*> kExcluded = {};

// The keys are the field names of the test data, so the test can look each one up in the entry. A
// query or fragment that is present but empty gives "", the same as an absent one: "?" alone
// yields an empty search.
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

// The scheme the Standard would read from `input`, lowercased, or "".
std::string scheme_of(const std::string& input) {
  std::string scheme;
  std::size_t i = 0;
  while (i < input.size() && static_cast<unsigned char>(input[i]) <= 0x20) ++i;
  // Tabs and line breaks inside the scheme are dropped, so "ht\ntp:" still reads as "http". Input
  // that ends without a colon has no scheme.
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

TEST(Url, PassesTheSharedTestData) {
  std::ifstream file(kUrlData, std::ios::binary);
  if (!file) GTEST_SKIP() << "no URL test data at " << kUrlData;
  std::stringstream text;
  text << file.rdbuf();
  const Json cases = parse_json(text.str());
  ASSERT_TRUE(cases.is_array());

  int passed = 0;
  int excluded = 0;
  for (const Json& entry : cases) {
    // Entries that are not objects carry no case, and parse_url is called here without a base.
    if (!entry.is_object() || !entry.value("base", Json()).is_null()) continue;
    const std::string input = entry.at("input").get<std::string>();
    const bool failure = entry.value("failure", false);
    const std::string scheme = scheme_of(input);
    // Expected failures are kept whatever their scheme; only successful cases are narrowed to http
    // and https.
    if (!failure && scheme != "http" && scheme != "https") continue;
    if (kExcluded.count(input) != 0) {
      ++excluded;
      continue;
    }
    SCOPED_TRACE("input: " + input);
    const std::optional<Url> url = parse_url(input);
    if (failure) {
      // The message is evaluated only when the expectation fails, that is when url holds a value,
      // so the dereference is valid.
      EXPECT_FALSE(url) << "parsed as " << url->href();
      if (!url) ++passed;
      continue;
    }
    EXPECT_TRUE(url) << "failed to parse";
    if (!url) continue;
    bool all = true;
    for (const auto& [name, value] : components(*url)) {
      EXPECT_EQ(value, entry.at(name).get<std::string>()) << name;
      all = all && value == entry.at(name).get<std::string>();
    }
    if (all) ++passed;
  }
  std::cout << "URL test data: " << passed << " cases passed, " << excluded << " excluded\n";
  // A floor on the count keeps the test from passing when the filters above skip nearly
  // everything.
  EXPECT_GT(passed, 300);
}

}  // namespace
}  // namespace astrovane
