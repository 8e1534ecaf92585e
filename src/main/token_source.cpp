#include "main/token_source.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/validators.hpp"
#include "core/wipe.hpp"
#include "platform/console_prompt.hpp"
#include "platform/environment.hpp"

namespace astrovane {
namespace {

constexpr const char* kStdinMessage = "Could not read the management token from stdin";
constexpr const char* kPromptMessage =
    "Private console prompt unavailable; use a CI secret environment variable or --token-stdin";
constexpr const char* kEnvironmentMessage =
    "Set ASTROVANE_MANAGEMENT_TOKEN privately, or use --token-stdin / --prompt-token";
constexpr const char* kPromptText = "Management token (not saved): ";
constexpr const char* kTokenVariable = "ASTROVANE_MANAGEMENT_TOKEN";
constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

// Reads standard input until its end or kTokenStdinLimit bytes, whichever
// comes first. Bytes past the limit are left unread in the stream; read(2)
// is used directly so that no buffered layer takes more than that.
Result<std::string> read_stdin_token() {
  char buffer[kTokenStdinLimit];
  std::size_t used = 0;
  while (used < sizeof buffer) {
    const ssize_t n = ::read(STDIN_FILENO, buffer + used, sizeof buffer - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      secure_wipe(buffer, sizeof buffer);
      return fail(Code::Argument, kStdinMessage);
    }
    used += static_cast<std::size_t>(n);
  }
  std::string bytes(buffer, used);
  secure_wipe(buffer, sizeof buffer);
  return token_from_stdin_bytes(std::move(bytes));
}

Result<std::string> prompt_token() {
  std::optional<std::string> line = read_private_line(kPromptText);
  if (!line) return fail(Code::Argument, kPromptMessage);
  return std::move(*line);
}

Result<std::string> environment_token() {
  std::optional<std::string> value = environment_variable(kTokenVariable);
  if (!value || !is_utf8(*value)) return fail(Code::Argument, kEnvironmentMessage);
  // Exactly as stored: an empty value or a trailing line feed is the
  // client's to refuse, not ours to repair.
  return std::move(*value);
}

}  // namespace

Result<std::string> token_from_stdin_bytes(std::string bytes) {
  if (!is_utf8(bytes)) {
    secure_wipe(bytes.data(), bytes.size());
    return fail(Code::Argument, kStdinMessage);
  }
  // Windows PowerShell puts a byte-order mark before the text it pipes when
  // its output encoding is UTF-8. No token starts with U+FEFF, so one is
  // dropped; a second one stays and is refused for the token's form.
  const std::size_t begin = bytes.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  std::size_t end = bytes.size();
  while (end > begin && (bytes[end - 1] == '\n' || bytes[end - 1] == '\r')) --end;
  if (begin == 0) {
    bytes.resize(end);
    return bytes;
  }
  // Shifting the token within its buffer would leave a copy of its end
  // behind the new size, out of reach of a later wipe.
  std::string token(bytes, begin, end - begin);
  secure_wipe(bytes.data(), bytes.size());
  return token;
}

Result<std::string> credential(const Cli& cli) {
  if (cli.token_stdin) return read_stdin_token();
  if (cli.prompt_token) return prompt_token();
  return environment_token();
}

}  // namespace astrovane
