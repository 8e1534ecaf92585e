/* Starts a console program with standard input from NUL, as CI runners and
 * service managers do, for scripts/test-windows:
 *   launcher <no-window|same-console> <milliseconds> <command line>
 * no-window gives the program a console of its own that has no window
 * (CREATE_NO_WINDOW); same-console lets it share the launcher's console.
 * Standard output and error are the launcher's own. The launcher ends with
 * the program's exit status, or with 124 after ending a program that was
 * still running when the time was up. */

#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    fputs("usage: launcher <no-window|same-console> <milliseconds> <command line>\n", stderr);
    return 2;
  }
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherited, OPEN_EXISTING, 0, NULL);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  SetHandleInformation(startup.hStdOutput, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  SetHandleInformation(startup.hStdError, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  const DWORD flags = wcscmp(argv[1], L"no-window") == 0 ? CREATE_NO_WINDOW : 0;
  PROCESS_INFORMATION process;
  if (!CreateProcessW(NULL, argv[3], NULL, NULL, TRUE, flags, NULL, NULL, &startup, &process)) {
    fprintf(stderr, "launcher: cannot start the program (error %lu)\n", GetLastError());
    return 2;
  }
  DWORD status = 124;
  if (WaitForSingleObject(process.hProcess, wcstoul(argv[2], NULL, 10)) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &status);
  } else {
    TerminateProcess(process.hProcess, 124);
  }
  return (int)status;
}
