// Stands in for the shell around a console program under test, for the
// console tests that scripts/test-windows drives through tmux:
//   console_harness <code page> <program> [arguments...]
// It sets the console's output code page to the one given, runs the program
// in the same console and waits for it. Like cmd or PowerShell, it survives
// a Ctrl-C meant for the program, and like a shell started from the desktop,
// it makes sure there is a desktop: under wine, a console host that has to
// start the desktop itself while it handles a key press can hang. Then it
// prints one line on the console with what the program left behind:
//   harness: exit=<status> input-mode=<kept|changed> echo=<on|off> code-page=<page>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// `argument` quoted so that the program's command-line parsing gives it back
// unchanged (backslashes double only before a quote).
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring text = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    text.push_back(c);
  }
  text.append(backslashes * 2, L'\\');
  text.push_back(L'"');
  return text;
}

BOOL WINAPI survive(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fputs("usage: console_harness <code page> <program> [arguments...]\n", stderr);
    return 2;
  }
  const HANDLE input =
      CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode_before = 0;
  if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode_before)) {
    std::fputs("harness: no console\n", stderr);
    return 2;
  }
  GetDesktopWindow();
  SetConsoleOutputCP(static_cast<UINT>(std::wcstoul(argv[1], nullptr, 10)));
  SetConsoleCtrlHandler(survive, TRUE);

  std::wstring command = quoted(argv[2]);
  for (int i = 3; i < argc; ++i) command += L" " + quoted(argv[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::printf("harness: cannot start the program (error %lu)\n", GetLastError());
    return 2;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  DWORD mode_after = 0;
  GetConsoleMode(input, &mode_after);
  // One write, so that the line is never seen half written.
  char line[160];
  const int length =
      std::snprintf(line, sizeof line, "harness: exit=%lu input-mode=%s echo=%s code-page=%u\r\n",
                    status, mode_after == mode_before ? "kept" : "changed",
                    (mode_after & ENABLE_ECHO_INPUT) != 0 ? "on" : "off", GetConsoleOutputCP());
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr);
  return static_cast<int>(status);
}
