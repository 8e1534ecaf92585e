#pragma once

// The bodies of the fuzz targets: one per parser of outside input. Each takes
// any bytes, must return normally, and checks what must hold for every input;
// a broken promise aborts, which the fuzzer reports as a crash. The same
// bodies replay the committed seeds and regression inputs in the test suite.

#include <string_view>
#include <vector>

namespace astrovane::fuzz {

struct Target {
  const char* name;  // its directory under fuzz/corpus and fuzz/regressions
  void (*run)(std::string_view input);
};

/// The URL parser and the origin check, with and without local HTTP.
void url(std::string_view input);
/// A management answer through decode and the renderer: the first two bytes
/// choose status, method, issuance, body state and whether a Retry-After
/// value (up to the first newline) follows; the rest is the body.
void answer(std::string_view input);
/// The header lines of one exchange, split after each line feed: interim
/// heads, the final head and a trailer, read as the transport reads them.
void response_head(std::string_view input);
/// UUIDs in every accepted form.
void uuid(std::string_view input);
/// The value validators, each on the whole input.
void validators(std::string_view input);
/// An upload source: the input as a .kvd package (magic, header length and
/// JSON header) and as a .sql dump.
void package(std::string_view input);
/// The command line: the input split at NUL bytes into arguments.
void command_line(std::string_view input);
/// A request as astrovane-local reads it: the head up to its empty line, the
/// framing it announces, and the rest as its body, decoded whole and in
/// pieces; the first byte picks the body's bound and the pieces' size.
void request_head(std::string_view input);

/// Every target, by name.
const std::vector<Target>& targets();

}  // namespace astrovane::fuzz
