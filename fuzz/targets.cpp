#include "targets.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "imports/source.hpp"
#include "lib/api.hpp"
#include "lib/cli.hpp"
#include "lib/url.hpp"
#include "lib/uuid.hpp"
#include "lib/validators.hpp"
#include "main/render.hpp"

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

bool has_c1(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (text[i] == '\xc2' && next >= 0x80 && next <= 0x9f) return true;
  }
  return false;
}

// A private directory for the upload files, removed when the process ends.
const std::filesystem::path& scratch() {
  static const std::filesystem::path directory = [] {
    std::random_device random;
    auto path = std::filesystem::temp_directory_path() /
                ("astrovane-fuzz-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch(), ignored);
    });
    return path;
  }();
  return directory;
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
      check(!has_c1(text));
      check(is_utf8(text));
    }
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
  const ParseOutcome outcome = parse_command_line(args, out, err);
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
      {"url", &url},         {"answer", &answer},
      {"uuid", &uuid},       {"validators", &validators},
      {"package", &package}, {"command_line", &command_line},
  };
  return all;
}

}  // namespace astrovane::fuzz
