#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <string>

#include "core/wipe.hpp"
#include "platform/console_prompt.hpp"

// The prompt talks to the process's console through CONIN$ and CONOUT$, so
// redirected standard handles neither show the prompt nor feed the answer.
// Echo is switched off in the input handle's console mode and the previous
// mode is put back on every way out. A Ctrl-C during the read runs this
// file's control handler first: it restores the mode and passes the event on
// to the program's own handler, which ends the process with status 130.
//
// The event arrives on a thread of its own, and the read it interrupts may
// come back empty on the main thread before the handlers are done. An empty
// read therefore waits a moment for a Ctrl-C in progress, so that the run
// never goes on with an empty token while the process is being ended.

namespace astrovane {
namespace {

// Longest line kept, in UTF-16 units; the rest of a longer line is read and dropped.
constexpr DWORD kLineLimit = 4096;

// How long an empty read waits for a Ctrl-C's handler to begin.
constexpr DWORD kInterruptGraceMs = 1000;

// What the control handler needs; set before it is installed.
HANDLE g_input = INVALID_HANDLE_VALUE;
DWORD g_saved_mode = 0;
// Set by the control handler once it has restored the mode.
HANDLE g_interrupted = nullptr;

BOOL WINAPI restore_on_control(DWORD event) {
  if (g_input != INVALID_HANDLE_VALUE) SetConsoleMode(g_input, g_saved_mode);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) SetEvent(g_interrupted);
  return FALSE;  // the program's own handler ends the process
}

// Called when a read comes back without a line: if that was a Ctrl-C, the
// control handlers are ending the process, and the run must not go on.
void stop_if_interrupted() {
  if (WaitForSingleObject(g_interrupted, kInterruptGraceMs) == WAIT_OBJECT_0) Sleep(INFINITE);
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

bool write_console(HANDLE output, const std::wstring& text) {
  DWORD written = 0;
  return WriteConsoleW(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) !=
             0 &&
         written == text.size();
}

std::wstring widen(const char* text) {
  const int length = static_cast<int>(std::strlen(text));
  if (length == 0) return {};
  const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, wide.data(), needed);
  return wide;
}

// The line as UTF-8, or nothing when it holds unpaired surrogates.
std::optional<std::string> narrow(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, nullptr,
                                         0, nullptr, nullptr);
  if (needed <= 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, text.data(), needed,
                      nullptr, nullptr);
  return text;
}

}  // namespace

std::optional<std::string> read_private_line(const char* prompt) {
  Handle input(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, 0, nullptr));
  Handle output(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
  if (!input.valid() || !output.valid()) return std::nullopt;

  DWORD saved = 0;
  if (!GetConsoleMode(input.get(), &saved)) return std::nullopt;
  if (g_interrupted == nullptr) g_interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_interrupted == nullptr) return std::nullopt;
  g_input = input.get();
  g_saved_mode = saved;
  SetConsoleCtrlHandler(restore_on_control, TRUE);

  std::optional<std::string> result;
  const DWORD quiet = (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT;
  // Echo goes off before the prompt shows, so nothing typed after it is echoed.
  if (SetConsoleMode(input.get(), quiet) && write_console(output.get(), widen(prompt))) {
    // Reserved up front so that growing never leaves a copy in freed memory.
    std::wstring line;
    line.reserve(kLineLimit);
    wchar_t buffer[256];
    bool ended = false;
    bool failed = false;
    while (!ended) {
      DWORD read = 0;
      if (!ReadConsoleW(input.get(), buffer, 256, &read, nullptr)) {
        stop_if_interrupted();
        failed = true;
        break;
      }
      if (read == 0) {  // end of input, or a read that Ctrl-C cut short
        stop_if_interrupted();
        break;
      }
      for (DWORD i = 0; i < read; ++i) {
        if (buffer[i] == L'\n') {
          ended = true;
          break;
        }
        if (buffer[i] != L'\r' && line.size() < kLineLimit) line.push_back(buffer[i]);
      }
    }
    secure_wipe(buffer, sizeof buffer);
    if (!failed) result = narrow(line);
    secure_wipe(line.data(), line.size() * sizeof(wchar_t));
    // The Enter key was not echoed; move the cursor on for what follows.
    write_console(output.get(), L"\r\n");
  }
  SetConsoleMode(input.get(), saved);
  SetConsoleCtrlHandler(restore_on_control, FALSE);
  g_input = INVALID_HANDLE_VALUE;
  return result;
}

}  // namespace astrovane
