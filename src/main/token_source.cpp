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
#include "platform/wtf8.hpp"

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
constexpr std::string_view kUtf16Mark = "\xff\xfe";

// The rule on text read from standard input: refuse invalid UTF-8, drop one
// leading UTF-8 byte-order mark, strip trailing CR/LF. `text` is wiped
// unless it becomes the token.
Result<std::string> token_from_text(std::string text) {
  if (!is_utf8(text)) {
    secure_wipe(text.data(), text.size());
    return fail(Code::Argument, kStdinMessage);
  }
  // Windows PowerShell puts a byte-order mark before the text it pipes when
  // its output encoding is UTF-8. No token starts with U+FEFF, so one is
  // dropped; a second one stays and is refused for the token's form.
  const std::size_t begin = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  std::size_t end = text.size();
  while (end > begin && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  if (begin == 0) {
    text.resize(end);
    return text;
  }
  // Shifting the token within its buffer would leave a copy of its end
  // behind the new size, out of reach of a later wipe.
  std::string token(text, begin, end - begin);
  secure_wipe(text.data(), text.size());
  return token;
}

// Reads standard input until its end or kTokenStdinLimit bytes, whichever
// comes first. Bytes past the limit are left unread in the stream; read(2)
// is used directly so that no buffered layer takes more than that.
//
// Standard input that is a terminal is refused at once: the option is for a
// pipe or a file, and a terminal would echo the secret as it is typed and
// wait, without a word, for an end of input. Typing the token is what
// --prompt-token is for.
Result<std::string> read_stdin_token() {
  if (standard_input_is_terminal()) return fail(Code::Argument, kStdinMessage);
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
  // Windows PowerShell 5.1's `>` and Out-File write UTF-16LE after the mark
  // FF FE, which no UTF-8 text begins with. Such input is decoded first; its
  // mark becomes U+FEFF, which the text's rule drops as it drops a UTF-8
  // mark. The raw bytes are wiped here, the decoded text by that rule.
  if (!bytes.starts_with(kUtf16Mark)) return token_from_text(std::move(bytes));
  std::optional<std::string> text = utf8_from_utf16le(bytes);
  secure_wipe(bytes.data(), bytes.size());
  if (!text) return fail(Code::Argument, kStdinMessage);
  return token_from_text(std::move(*text));
}

Result<std::string> credential(const Cli& cli) {
  if (cli.token_stdin) return read_stdin_token();
  if (cli.prompt_token) return prompt_token();
  return environment_token();
}

}  // namespace astrovane
