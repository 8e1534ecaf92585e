#pragma once

// A subset of the WHATWG URL Standard's basic URL parser: absolute URLs only,
// with full host parsing for the special schemes (percent-decoding, IDNA to
// ASCII, the IPv4 forms and compressed IPv6) and the path, query and fragment
// as the origin validator needs them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace astrovane {

struct Url {
  std::string scheme;    // lowercase, without ":"
  std::string username;  // percent-encoded as serialised
  std::string password;
  std::optional<std::string> host;      // serialised; IPv6 in brackets; absent for no host
  std::optional<std::uint16_t> port;    // absent when none or the scheme's default
  std::string path;                     // serialised path ("/" for an empty special path)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  /// The serialisation (href) of the URL.
  std::string href() const;
  /// host[:port], empty when there is no host.
  std::string host_and_port() const;
};

/// Parses `input` as an absolute URL. Returns nothing where the Standard
/// reports failure.
std::optional<Url> parse_url(std::string_view input);

/// Percent-encodes `text` for a path under the Standard's path percent-encode set.
std::string encode_path(std::string_view text);

/// application/x-www-form-urlencoded serialisation of one name or value:
/// space as "+", everything but ASCII alphanumerics and "*-._" as %XX (upper case).
std::string form_urlencode(std::string_view text);

}  // namespace astrovane
