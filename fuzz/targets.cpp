#include "targets.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "cli/command_line.hpp"
#include "client/api.hpp"
#include "client/response_head.hpp"
#include "commands/import_source.hpp"
#include "core/url.hpp"
#include "core/uuid.hpp"
#include "core/validators.hpp"
#include "main/render.hpp"
#include "platform/environment.hpp"

namespace astrovane::fuzz {
namespace {

// The longest origin that origin() takes as typed.
constexpr std::size_t kMaxOriginBytes = 1000;

constexpr std::string_view kToken =
    "avm_0123456789abcdef0123456789abcdef_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";

// A broken promise ends the process, so the fuzzer keeps the input.
void check(bool holds) {
  if (!holds) std::abort();
}

// True when `text` holds a character that the renderer must escape: a C1
// control, a bidirectional control, U+2028, U+2029 or U+FEFF.
bool has_hidden(std::string_view text) {
  static const std::string_view kHidden[] = {
      "\xe2\x80\x8e", "\xe2\x80\x8f", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaa",
      "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x80\xad", "\xe2\x80\xae", "\xe2\x81\xa6",
      "\xe2\x81\xa7", "\xe2\x81\xa8", "\xe2\x81\xa9", "\xef\xbb\xbf"};
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (text[i] == '\xc2' && next >= 0x80 && next <= 0x9f) return true;
  }
  for (const std::string_view hidden : kHidden) {
    if (text.find(hidden) != std::string_view::npos) return true;
  }
  return false;
}

// The status a status line gives, when it is one: "HTTP/" in any case, then
// after the first space three digits.
std::optional<long> status_of(std::string_view line) {
  if (line.size() < 5) return std::nullopt;
  for (std::size_t i = 0; i < 5; ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != "http/"[i]) return std::nullopt;
  }
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  long status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

std::string lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// A private directory for the upload files, removed when the process ends:
// by the destructor of the static that holds it, which runs at exit while
// the path is still there to name it.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("astrovane-fuzz-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const std::filesystem::path& scratch() {
  static const ScratchDirectory directory;
  return directory.path();
}

}  // namespace

void url(std::string_view input) {
  (void)parse_url(input);
  for (const bool allow_local_http : {false, true}) {
    const Result<Url> checked = origin(input, allow_local_http);
    if (!checked) continue;
    check(checked->scheme == "https" || (allow_local_http && checked->scheme == "http"));
    check(checked->username.empty() && checked->password.empty());
    // An accepted origin is accepted again as written out, unchanged, unless
    // writing it out (IDNA to ASCII) took it past the bound on typed values.
    const std::string href = checked->href();
    if (href.size() > kMaxOriginBytes) continue;
    const Result<Url> again = origin(href, allow_local_http);
    check(again && again->href() == href);
  }
}

void answer(std::string_view input) {
  static constexpr long kStatuses[] = {200, 201, 202, 204, 302, 400, 401, 403,
                                       404, 408, 409, 429, 500, 503, 101, 299};
  static constexpr Method kMethods[] = {Method::Get, Method::Post, Method::Put, Method::Delete};
  if (input.size() < 2) return;
  const auto select = static_cast<unsigned char>(input[0]);
  const auto flags = static_cast<unsigned char>(input[1]);
  input.remove_prefix(2);

  HttpResponse response;
  response.status = kStatuses[select % std::size(kStatuses)];
  const Method method = kMethods[flags & 3];
  const bool issuance = (flags & 4) != 0;
  response.body_state = static_cast<HttpResponse::Body>((flags >> 3) % 3);
  if ((flags & 32) != 0) {
    const std::size_t newline = input.find('\n');
    response.retry_after = std::string(input.substr(0, newline));
    input.remove_prefix(newline == std::string_view::npos ? input.size() : newline + 1);
  }
  response.body = std::string(input);

  const Result<Json> decoded = decode(response, method, issuance, kToken);
  if (decoded) {
    check(decoded->is_object());
    check(issuance || !contains_secret(*decoded));
  }
  for (const bool compact : {false, true}) {
    std::ostringstream out, err;
    const int status = render(decoded, compact, out, err);
    check(status == (decoded ? 0 : 1));
    for (const std::string& text : {out.str(), err.str()}) {
      check(text.find(kToken) == std::string::npos);
      check(!has_hidden(text));
      check(is_utf8(text));
    }
  }
}

void response_head(std::string_view input) {
  std::vector<std::string_view> lines;
  while (!input.empty()) {
    const std::size_t newline = input.find('\n');
    const std::size_t length = newline == std::string_view::npos ? input.size() : newline + 1;
    lines.push_back(input.substr(0, length));
    input.remove_prefix(length);
  }
  ResponseHead head;
  std::size_t taken = 0;  // lines the head accepted
  std::size_t bytes = 0;
  for (; taken < lines.size(); ++taken) {
    if (!head.take(lines[taken])) break;
    bytes += lines[taken].size();
  }
  // The bound holds: no accepted line takes the total past it.
  check(bytes <= ResponseHead::kMaxBytes);

  // Where the final head starts and ends, found apart: every head starts with
  // its first line, and a head whose status is 1xx is followed by another.
  std::size_t first = 0;
  for (;;) {
    if (first >= lines.size()) return;
    const std::optional<long> status = status_of(without_line_end(lines[first]));
    if (!status) {
      check(taken <= first);  // what is not a status line never starts a head
      return;
    }
    std::size_t blank = first + 1;
    while (blank < lines.size() && !without_line_end(lines[blank]).empty()) ++blank;
    if (*status >= 200) {
      if (taken > first) check(head.status() == *status);
      if (blank >= lines.size()) {
        check(!head.complete());
        return;
      }
      // The final head's framing: both a length and a coding, or two lengths
      // that differ, is never accepted.
      std::optional<std::string> length;
      bool coding = false, conflict = false;
      for (std::size_t i = first + 1; i < blank; ++i) {
        const std::string field = lowercase(without_line_end(lines[i]));
        if (field.rfind("content-length:", 0) == 0) {
          std::string value = field.substr(15);
          value.erase(0, value.find_first_not_of(" \t"));
          value.erase(value.find_last_not_of(" \t") + 1);
          // The same number written with leading zeros is the same length.
          if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
            value.erase(0, std::min(value.find_first_not_of('0'), value.size() - 1));
          }
          if (length && *length != value) conflict = true;
          length = value;
        } else if (field.rfind("transfer-encoding:", 0) == 0) {
          coding = true;
        }
      }
      if ((length && coding) || conflict) check(taken <= blank);
      if (taken > blank) check(head.complete());
      return;
    }
    if (blank >= lines.size()) return;
    first = blank + 1;
  }
}

void uuid(std::string_view input) {
  const std::optional<Uuid> parsed = Uuid::parse(input);
  if (!parsed) return;
  const std::string text = parsed->str();
  check(text.size() == 36);
  check(Uuid::parse(text) == parsed);
}

void validators(std::string_view input) {
  if (idempotency(input)) check(input.size() >= 16 && input.size() <= 128);
  if (valid_token(input)) check(input.size() == kToken.size());
  if (database_name(input)) check(input.size() >= 3 && input.size() <= 40);
  // text() takes UTF-8 for granted (its callers have checked it) and judges
  // control characters and length.
  if (text(input, 200)) check(!input.empty() && input.size() <= 200);
  if (region(input)) check(!input.empty() && input.size() <= 40);
}

void package(std::string_view input) {
  for (const char* name : {"upload.kvd", "upload.sql"}) {
    const std::filesystem::path path = scratch() / name;
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    for (const std::optional<Engine> engine :
         {std::optional<Engine>(), std::optional<Engine>(Engine::Libsql),
          std::optional<Engine>(Engine::ZaridIviz)}) {
      const Result<Source> inspected = source(path.string(), engine);
      if (!inspected) continue;
      check(inspected->expected_bytes == input.size());
      check(inspected->sha256.size() == 64);
      check(!engine || engine_name(*engine) == std::string_view(inspected->engine));
    }
  }
}

void command_line(std::string_view input) {
  constexpr std::size_t kMaxArguments = 64;
  std::vector<std::string> args;
  while (args.size() < kMaxArguments) {
    const std::size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  std::ostringstream out, err;
  const ParseOutcome outcome = parse_command_line(args, environment_variable, out, err);
  // Nothing the parser writes repeats bytes that are not UTF-8.
  check(is_utf8(out.str()) && is_utf8(err.str()));
  if (const int* status = std::get_if<int>(&outcome)) {
    check(*status == 0 || *status == 2);
    check(*status == 0 || (out.str().empty() && !err.str().empty()));
  } else {
    check(out.str().empty() && err.str().empty());
  }
}

const std::vector<Target>& targets() {
  static const std::vector<Target> all = {
      {"url", &url},
      {"answer", &answer},
      {"uuid", &uuid},
      {"validators", &validators},
      {"package", &package},
      {"command_line", &command_line},
      {"response_head", &response_head},
      {"request_head", &request_head},
  };
  return all;
}

}  // namespace astrovane::fuzz
