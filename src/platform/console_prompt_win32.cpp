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
// redirected standard output and error neither show the prompt nor take the
// answer. It asks only where someone can type: standard input is the console
// and the console has a window. A process started without a window (as CI
// runners and service managers start programs, with standard input from NUL)
// still has a console, but a read from it would wait forever; it gets the
// prompt's failure at once instead, as a POSIX process without a terminal.
//
// Echo is switched off in the input handle's console mode and the previous
// mode is put back on every way out. A Ctrl-C during the read runs this
// file's control handler first: it restores the mode, moves the cursor to a
// new line (nothing typed was echoed, so the shell's next prompt would land
// on the prompt's line), and passes the event on to the program's own
// handler, which ends the process with status 130.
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
HANDLE g_output = INVALID_HANDLE_VALUE;
DWORD g_saved_mode = 0;
// Set by the control handler once it has restored the mode.
HANDLE g_interrupted = nullptr;

BOOL WINAPI restore_on_control(DWORD event) {
  if (g_input != INVALID_HANDLE_VALUE) SetConsoleMode(g_input, g_saved_mode);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    if (g_output != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteConsoleW(g_output, L"\r\n", 2, &written, nullptr);
    }
    SetEvent(g_interrupted);
  }
  return FALSE;  // the program's own handler ends the process
}

// Whether someone can answer a prompt: standard input is a console (not a
// file, a pipe or NUL) and the console shows a window to type into.
bool console_can_be_typed_into() {
  return standard_input_is_terminal() && GetConsoleWindow() != nullptr;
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

bool standard_input_is_terminal() {
  // The C runtime's isatty is true for NUL as well; a console answers for its mode.
  const HANDLE standard_input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return standard_input != nullptr && standard_input != INVALID_HANDLE_VALUE &&
         GetConsoleMode(standard_input, &mode) != 0;
}

std::optional<std::string> read_private_line(const char* prompt) {
  if (!console_can_be_typed_into()) return std::nullopt;
  // Console handles are opened with both share modes; the console host
  // checks them.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  Handle input(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING,
                           0, nullptr));
  Handle output(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, kShare, nullptr,
                            OPEN_EXISTING, 0, nullptr));
  if (!input.valid() || !output.valid()) return std::nullopt;

  DWORD saved = 0;
  if (!GetConsoleMode(input.get(), &saved)) return std::nullopt;
  if (g_interrupted == nullptr) g_interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_interrupted == nullptr) return std::nullopt;
  g_input = input.get();
  g_output = output.get();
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
  g_output = INVALID_HANDLE_VALUE;
  return result;
}

}  // namespace astrovane
