/*
 * Reads a package's head in two stateless steps. The length decoded from the prefix tells the
 * caller how many header bytes to pass to the second step, which parses them and matches the
 * engine name.
 */
#include "core/package_header.hpp"

#include <string>

#include "core/json.hpp"

namespace astrovane {
namespace {

// The explicit size keeps the three trailing NULs, where a plain C string would end.
constexpr std::string_view kMagic("KVDX1\0\0\0", 8);

bool only_json_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// parse_json answers null for text it refuses; a header that really is the
// literal null is JSON, just not a header that names an engine.
bool is_literal_null(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  // Matching "null" first guarantees that start + 4 is within the text, so the second substr
  // cannot throw.
  return start != std::string_view::npos && text.substr(start, 4) == "null" &&
         only_json_space(text.substr(start + 4));
}

}  // namespace

tl::expected<std::uint32_t, PackageFault> package_header_length(std::string_view prefix) {
  if (prefix.size() < kPackagePrefixBytes) return tl::unexpected(PackageFault::truncated);
  if (prefix.substr(0, kMagic.size()) != kMagic) return tl::unexpected(PackageFault::magic);
  std::uint32_t length = 0;
  for (std::size_t i = kMagic.size(); i < kPackagePrefixBytes; ++i) {
    // Bytes 00 00 01 2C give 300; the cast stops bytes from 0x80 up from sign-extending over the
    // higher bits.
    length = (length << 8) | static_cast<unsigned char>(prefix[i]);
  }
  if (length == 0 || length > kMaxPackageHeaderBytes) {
    return tl::unexpected(PackageFault::header_length);
  }
  return length;
}

tl::expected<Engine, PackageFault> package_engine(std::string_view header, std::uint32_t length) {
  if (header.size() < length) return tl::unexpected(PackageFault::header_truncated);
  // Body bytes after the header would make the parse fail.
  header = header.substr(0, length);
  const Json value = parse_json(header);
  // A literal null falls through to the engine fault, since member finds nothing in a non-object.
  if (value.is_null() && !is_literal_null(header)) {
    return tl::unexpected(PackageFault::header_json);
  }
  const Json* engine = member(value, "engine");
  if (engine == nullptr || !engine->is_string()) return tl::unexpected(PackageFault::engine);
  const auto& name = engine->get_ref<const std::string&>();
  for (const Engine known : {Engine::Libsql, Engine::ZaridIviz}) {
    if (name == engine_name(known)) return known;
  }
  return tl::unexpected(PackageFault::engine);
}

}  // namespace astrovane
