#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, whose types they use.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>

#include "platform/startup.hpp"
#include "platform/wtf8.hpp"

// The C runtime's argv and text-mode streams both go through code pages and
// line-end translation. The arguments are read from the UTF-16 command line
// instead, the three standard streams are switched to binary mode, and a
// console that shows the output is switched to the UTF-8 code page for the
// run and switched back afterwards.

namespace astrovane {
namespace {

// The console output code page before the run, 0 when it was not changed.
// Kept apart from the object so that the control handler can restore it.
UINT g_saved_output_cp = 0;

void restore_output_cp() {
  if (g_saved_output_cp != 0) SetConsoleOutputCP(g_saved_output_cp);
}

BOOL WINAPI restore_on_control(DWORD) {
  restore_output_cp();
  return FALSE;  // the next handler, finally the default one, ends the process
}

bool is_console(DWORD which) {
  DWORD mode = 0;
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

std::vector<std::string> program_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {};
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) {
    args.push_back(wtf8_from_utf16(reinterpret_cast<const char16_t*>(wide[i])));
  }
  LocalFree(wide);
  return args;
}

StandardStreams::StandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  if (is_console(STD_OUTPUT_HANDLE) || is_console(STD_ERROR_HANDLE)) {
    const UINT current = GetConsoleOutputCP();
    if (current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
      g_saved_output_cp = current;
      SetConsoleCtrlHandler(restore_on_control, TRUE);
    }
  }
}

StandardStreams::~StandardStreams() {
  // Whatever is still buffered is shown under the code page it was written for.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  if (g_saved_output_cp != 0) {
    restore_output_cp();
    SetConsoleCtrlHandler(restore_on_control, FALSE);
    g_saved_output_cp = 0;
  }
}

}  // namespace astrovane
