#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "platform/environment.hpp"
#include "platform/wtf8.hpp"

// The C runtime's getenv converts through the ANSI code page, which turns
// characters outside it and unpaired surrogates into '?'. The value is read
// as UTF-16 from the process environment instead.

namespace astrovane {
namespace {

// The program's variable names are ASCII.
std::wstring wide_name(const char* name) {
  std::wstring wide;
  for (const char* c = name; *c != '\0'; ++c) wide.push_back(static_cast<wchar_t>(*c));
  return wide;
}

}  // namespace

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide = wide_name(name);
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD needed =
        GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (needed == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (needed < value.size()) {
      value.resize(needed);
      break;
    }
    value.resize(needed);  // the size asked for includes the terminating NUL
  }
  return wtf8_from_utf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(value.data()), value.size()));
}

// libcurl reads its variables through GetEnvironmentVariable, which sees the
// process environment that this changes (the C runtime keeps a copy of its
// own, which libcurl does not read).
void remove_environment_variable(const char* name) {
  SetEnvironmentVariableW(wide_name(name).c_str(), nullptr);
}

}  // namespace astrovane
