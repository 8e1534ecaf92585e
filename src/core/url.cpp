// A small URL parser after the WHATWG URL Standard's basic URL parser, for
// absolute URLs only (there is never a base URL and never a state override).
//
// What it covers:
// - the input clean-up: leading and trailing C0 controls and spaces are
//   stripped, tabs and newlines anywhere are removed;
// - the scheme, and for the special schemes (http, https, ws, wss, ftp, file)
//   the authority: user info percent-encoded, the host, the port with the
//   scheme's default dropped;
// - host parsing: percent-decoding, domain to ASCII through libidn2 (UTS #46
//   non-transitional processing, which is what the Standard asks for), the
//   forbidden code points, the IPv4 forms (shorthand such as 127.1, hex and
//   octal parts such as 0x7f.1, with the out-of-range failures) and IPv6 with
//   compression and an IPv4 tail;
// - the path with its dot segments, the query and the fragment, each
//   percent-encoded with its own set;
// - non-special schemes: authority with an opaque host, hierarchical or opaque
//   paths, so that they parse or fail as the Standard says.
//
// Where it differs: labels with non-ASCII characters or in Punycode keep
// libidn2's hyphen rules (no leading or trailing hyphen, no "--" in the third
// and fourth places) and DNS's 63-byte label limit, which the Standard does
// not apply. Plain ASCII labels are never affected.
//
// The parser works on bytes: input is taken as UTF-8, and every byte of a
// non-ASCII character falls into each percent-encode set, which yields the
// same text as encoding the character.

#include "core/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/ascii.hpp"
#include "core/validators.hpp"

namespace astrovane {
namespace {

// The percent-encode sets. Every set holds the C0 controls and all bytes past
// "~"; from Query on, each set holds the one before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  if (set == EncodeSet::C0Control) return false;
  if (set == EncodeSet::Fragment) {
    return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  }
  if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
  if (set == EncodeSet::Query) return false;
  if (set == EncodeSet::SpecialQuery) return c == '\'';
  if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') return true;
  if (set == EncodeSet::Path) return false;
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
         c == '|';
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "file" || default_port(scheme);
}

bool forbidden_host(char c) {
  static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(c) != std::string_view::npos;
}

bool forbidden_domain(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host(c) || u < 0x20 || c == '%' || u == 0x7f;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// --- IPv4 -------------------------------------------------------------------

// One dotted part: decimal, "0x" hexadecimal or "0" octal. Values are clamped
// just past 2^32, which is enough to tell every out-of-range case.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const bool ok = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : c >= '0' && c <= '7';
    if (!ok) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + hex_value(c), std::uint64_t{1} << 40);
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t tail_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << tail_bits)) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift > 0) out += '.';
  }
  return out;
}

// --- IPv6 -------------------------------------------------------------------

std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto end = [&] { return p >= input.size(); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (!end()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !end() && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.' && !end()) {
      // An IPv4 tail fills the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!end()) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (end() || !is_digit(at(p))) return std::nullopt;
        while (!end() && is_digit(at(p))) {
          const unsigned digit = at(p) - '0';
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return std::nullopt;
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!end() && at(p) == ':') {
      ++p;
      if (end()) return std::nullopt;
    } else if (!end()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  std::optional<std::size_t> run_start;
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (run_start && i == *run_start) {
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    std::string piece_text;
    for (unsigned v = address[i]; v != 0 || piece_text.empty(); v >>= 4) {
      piece_text.insert(piece_text.begin(), kHex[v & 0xf]);
    }
    out += piece_text;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// --- Hosts ------------------------------------------------------------------

// One label through UTS #46 non-transitional processing, as the Standard asks.
// libidn2 adds IDNA2008's narrower repertoire to it, refusing symbols that
// UTS #46 admits (such as U+2603). For those the label is retried in
// transitional mode, which checks only the UTS #46 table: without a deviation
// character (sharp s, final sigma, the two joiners) both modes agree.
std::optional<std::string> label_to_ascii(const std::string& label) {
  // libidn2 reads up to the first NUL and would drop the rest of the label
  // unseen; a NUL is a forbidden domain code point anyway.
  if (label.find('\0') != std::string::npos) return std::nullopt;
  const auto run = [&label](int flags, std::string& ascii) {
    char* output = nullptr;
    const int rc = idn2_to_ascii_8z(label.c_str(), &output, flags);
    if (rc == IDN2_OK) ascii = output;
    idn2_free(output);
    return rc;
  };
  std::string ascii;
  int rc = run(IDN2_NONTRANSITIONAL, ascii);
  const bool deviation = label.find("\xc3\x9f") != std::string::npos ||      // U+00DF
                         label.find("\xcf\x82") != std::string::npos ||      // U+03C2
                         label.find("\xe2\x80\x8c") != std::string::npos ||  // U+200C
                         label.find("\xe2\x80\x8d") != std::string::npos;    // U+200D
  if (rc == IDN2_DISALLOWED && !deviation) rc = run(IDN2_TRANSITIONAL, ascii);
  if (rc != IDN2_OK) return std::nullopt;
  return ascii;
}

// Plain ASCII labels only need lowercasing; the others, and ASCII labels in
// Punycode, go through libidn2 one by one. Label by label, libidn2's length
// limit on the whole name and its hyphen rules never reach the plain labels,
// which the Standard leaves unchecked.
std::optional<std::string> domain_to_ascii(std::string domain) {
  // U+3002, U+FF0E and U+FF61 map to a full stop, so they separate labels too.
  for (const std::string_view stop : {"\xe3\x80\x82", "\xef\xbc\x8e", "\xef\xbd\xa1"}) {
    for (std::size_t at = domain.find(stop); at != std::string::npos; at = domain.find(stop, at)) {
      domain.replace(at, stop.size(), ".");
    }
  }
  std::string out;
  bool first = true;
  for (const std::string_view label : split(domain, '.')) {
    if (!first) out += '.';
    first = false;
    const bool plain = std::all_of(label.begin(), label.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (plain && !starts_with_nocase(label, "xn--")) {
      out += lowercase(label);
      continue;
    }
    const std::optional<std::string> ascii = label_to_ascii(std::string(label));
    if (!ascii) return std::nullopt;
    out += *ascii;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    // An opaque host: no forbidden code point, C0 controls and non-ASCII encoded.
    if (std::any_of(input.begin(), input.end(), forbidden_host)) return std::nullopt;
    std::string out;
    append_encoded(out, input, EncodeSet::C0Control);
    return out;
  }
  const std::string domain = percent_decode(input);
  if (!is_utf8(domain)) return std::nullopt;
  std::optional<std::string> ascii = domain_to_ascii(domain);
  if (!ascii || std::any_of(ascii->begin(), ascii->end(), forbidden_domain)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- Paths ------------------------------------------------------------------

bool is_single_dot(std::string_view segment) {
  return segment == "." || lowercase(segment) == "%2e";
}

bool is_double_dot(std::string_view segment) {
  const std::string s = lowercase(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

bool is_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

struct Parser {
  std::string_view in;
  std::size_t p = 0;
  Url url;
  bool special = false;
  std::vector<std::string> segments;
  bool opaque_path = false;

  bool at_end() const { return p >= in.size(); }
  char c() const { return in[p]; }
  bool is_slash(char ch) const { return ch == '/' || (special && ch == '\\'); }

  // The end of the authority or the file host.
  std::size_t authority_end() const {
    std::size_t e = p;
    while (e < in.size() && !is_slash(in[e]) && in[e] != '?' && in[e] != '#') ++e;
    return e;
  }

  bool authority() {
    const std::size_t end = authority_end();
    std::string_view authority = in.substr(p, end - p);
    p = end;
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      const std::size_t colon = userinfo.find(':');
      append_encoded(url.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos) {
        append_encoded(url.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
      }
      authority.remove_prefix(at + 1);
      if (authority.empty()) return false;
    }
    // The port separator is the first colon outside brackets.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty() && (special || colon != std::string_view::npos)) return false;
    url.host = parse_host(host_text, special);
    if (!url.host) return false;
    if (colon != std::string_view::npos) {
      const std::string_view port_text = authority.substr(colon + 1);
      if (!port_text.empty()) {
        std::uint32_t port = 0;
        for (const char ch : port_text) {
          if (!is_digit(ch)) return false;
          port = port * 10 + (ch - '0');
          if (port > 65535) return false;
        }
        if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
      }
    }
    return true;
  }

  void shorten_path() {
    if (url.scheme == "file" && segments.size() == 1 && is_drive_letter(segments[0], true)) return;
    if (!segments.empty()) segments.pop_back();
  }

  // The path state, from the current position to "?", "#" or the end.
  void path() {
    std::string buffer;
    while (true) {
      const bool done = at_end() || c() == '?' || c() == '#';
      if (done || is_slash(c())) {
        const bool slash = !done;
        if (is_double_dot(buffer)) {
          shorten_path();
          if (!slash) segments.emplace_back();
        } else if (is_single_dot(buffer)) {
          if (!slash) segments.emplace_back();
        } else {
          if (url.scheme == "file" && segments.empty() && is_drive_letter(buffer, false)) {
            buffer[1] = ':';
          }
          segments.push_back(buffer);
        }
        buffer.clear();
        if (done) return;
      } else {
        append_encoded(buffer, in.substr(p, 1), EncodeSet::Path);
      }
      ++p;
    }
  }

  // The path start state: a special path always begins with a slash.
  void path_start() {
    if (special) {
      if (!at_end() && is_slash(c())) ++p;
      path();
    } else if (!at_end() && c() != '?' && c() != '#') {
      if (c() == '/') ++p;
      path();
    }
  }

  bool file() {
    url.host = "";
    if (!at_end() && is_slash(c()) && p + 1 < in.size() && is_slash(in[p + 1])) {
      p += 2;
      const std::size_t end = authority_end();
      const std::string_view host_text = in.substr(p, end - p);
      if (is_drive_letter(host_text, false)) {
        // "file://C:/" names a drive, not a host: the letter starts the path.
        path();
        return true;
      }
      p = end;
      if (!host_text.empty()) {
        url.host = parse_host(host_text, true);
        if (!url.host) return false;
        if (*url.host == "localhost") url.host = "";
      }
      path_start();
      return true;
    }
    if (!at_end() && is_slash(c())) ++p;
    path();
    return true;
  }

  bool parse() {
    // Scheme.
    if (at_end() || !is_alpha(c())) return false;
    std::size_t e = p;
    while (e < in.size() &&
           (is_alpha(in[e]) || is_digit(in[e]) || in[e] == '+' || in[e] == '-' || in[e] == '.')) {
      ++e;
    }
    if (e >= in.size() || in[e] != ':') return false;
    url.scheme = lowercase(in.substr(p, e - p));
    special = is_special(url.scheme);
    p = e + 1;

    if (url.scheme == "file") {
      if (!file()) return false;
    } else if (special) {
      while (!at_end() && is_slash(c())) ++p;
      if (!authority()) return false;
      path_start();
    } else if (in.substr(p, 2) == "//") {
      p += 2;
      if (!authority()) return false;
      path_start();
    } else if (!at_end() && c() == '/') {
      ++p;
      path();
    } else {
      // An opaque path: everything up to the query, C0 controls encoded. A
      // space just before "?" or "#" is encoded too, so that it survives.
      opaque_path = true;
      const std::size_t end = std::min(in.find('?', p), in.find('#', p));
      append_encoded(url.path, in.substr(p, end - p), EncodeSet::C0Control);
      p = std::min(end, in.size());
      if (!at_end() && !url.path.empty() && url.path.back() == ' ') {
        url.path.replace(url.path.size() - 1, 1, "%20");
      }
    }

    if (!opaque_path) {
      for (const std::string& segment : segments) url.path += "/" + segment;
    }
    if (!at_end() && c() == '?') {
      const std::size_t end = std::min(in.find('#', p), in.size());
      url.query.emplace();
      append_encoded(*url.query, in.substr(p + 1, end - p - 1),
                     special ? EncodeSet::SpecialQuery : EncodeSet::Query);
      p = end;
    }
    if (!at_end() && c() == '#') {
      url.fragment.emplace();
      append_encoded(*url.fragment, in.substr(p + 1), EncodeSet::Fragment);
    }
    return true;
  }
};

}  // namespace

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_and_port();
  } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Keeps "scheme:/.//x" from reading back as an authority.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::host_and_port() const {
  if (!host) return {};
  return port ? *host + ":" + std::to_string(*port) : *host;
}

std::optional<Url> parse_url(std::string_view input) {
  // Strip leading and trailing C0 controls and spaces, then drop every tab and newline.
  const auto strip = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && strip(input.front())) input.remove_prefix(1);
  while (!input.empty() && strip(input.back())) input.remove_suffix(1);
  std::string cleaned;
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  Parser parser;
  parser.in = cleaned;
  if (!parser.parse()) return std::nullopt;
  return std::move(parser.url);
}

std::string encode_path(std::string_view text) {
  std::string out;
  append_encoded(out, text, EncodeSet::Path);
  return out;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace astrovane
