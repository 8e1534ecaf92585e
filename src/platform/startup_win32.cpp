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
#include <optional>
#include <streambuf>
#include <string>

#include "platform/startup.hpp"
#include "platform/wtf8.hpp"

// The C runtime's argv and text-mode streams both go through code pages and
// line-end translation. The arguments are read from the UTF-16 command line
// instead, the three standard streams are switched to binary mode, and a
// console that shows the output is switched to the UTF-8 code page for the
// run and switched back afterwards.
//
// A console converts each write on its own, so a character whose bytes
// arrive in two writes shows as two replacement marks. The C runtime keeps
// no buffer for a console and hands it whatever it cannot write in whole
// blocks of 4096 byte by byte. Standard output and error that are consoles
// therefore get a stream buffer of their own, which writes only whole UTF-8
// sequences.
//
// Ctrl-C is decided by the program's own console control handler, never by
// the default one (which, depending on the system, ends the process with a
// status that a script cannot tell from success). It puts the console back
// as the run found it and ends the process with status 130, the number a
// POSIX shell reports for a program that SIGINT ended. The prompt's own
// handler, installed later and so called first, has restored the console's
// input mode by then.

namespace astrovane {
namespace {

// The status of a run that Ctrl-C or Ctrl-Break interrupted.
constexpr UINT kInterruptedStatus = 130;

// The console output code page before the run, 0 when it was not changed.
// Kept apart from the object so that the control handler can restore it.
UINT g_saved_output_cp = 0;

void restore_output_cp() {
  if (g_saved_output_cp != 0) SetConsoleOutputCP(g_saved_output_cp);
}

// Runs on a thread of its own while the main thread goes on. The process is
// ended with TerminateProcess rather than ExitProcess: the main thread may
// hold the C runtime's stream locks, which ExitProcess's clean-up would wait
// for. As for a POSIX program that SIGINT ends, nothing buffered is flushed.
BOOL WINAPI on_control(DWORD event) {
  restore_output_cp();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    TerminateProcess(GetCurrentProcess(), kInterruptedStatus);
  }
  // Closing the window, logging off, shutting down: the default handler ends
  // the process as the system expects.
  return FALSE;
}

bool is_console(DWORD which) {
  DWORD mode = 0;
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// A stream buffer that writes to a console handle in pieces that end on
// whole UTF-8 sequences. A failed write makes the stream fail, as a full
// disk or a closed pipe does on the C runtime's own path.
class ConsoleBuffer : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE handle) : handle_(handle) {}

  /// Writes what is left, an incomplete sequence at the end included.
  bool finish() { return write(pending_.size()); }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    pending_.push_back(traits_type::to_char_type(c));
    return pending_.size() < kPieceBytes || write_whole() ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* data, std::streamsize size) override {
    pending_.append(data, static_cast<std::size_t>(size));
    return pending_.size() < kPieceBytes || write_whole() ? size : 0;
  }

  int sync() override { return write_whole() ? 0 : -1; }

 private:
  // The most given to one write; older consoles refuse much larger ones.
  static constexpr std::size_t kPieceBytes = 16384;

  bool write_whole() { return write(whole_sequences_length(pending_)); }

  // Writes the first `size` pending bytes, each piece ending on a whole
  // sequence, and keeps the rest.
  bool write(std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      std::size_t piece = size - done;
      if (piece > kPieceBytes) {
        piece = whole_sequences_length(std::string_view(pending_).substr(done, kPieceBytes));
        if (piece == 0) piece = kPieceBytes;
      }
      DWORD written = 0;
      if (!WriteFile(handle_, pending_.data() + done, static_cast<DWORD>(piece), &written,
                     nullptr) ||
          written == 0) {
        return false;
      }
      done += written;
    }
    pending_.erase(0, done);
    return true;
  }

  HANDLE handle_;
  std::string pending_;
};

// The console buffers of standard output and error, when they are consoles,
// and the stream buffers they replaced.
std::optional<ConsoleBuffer> g_out_buffer, g_err_buffer;
std::streambuf* g_previous_out = nullptr;
std::streambuf* g_previous_err = nullptr;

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
  SetConsoleCtrlHandler(on_control, TRUE);
  if (is_console(STD_OUTPUT_HANDLE)) {
    g_out_buffer.emplace(GetStdHandle(STD_OUTPUT_HANDLE));
    g_previous_out = std::cout.rdbuf(&*g_out_buffer);
  }
  if (is_console(STD_ERROR_HANDLE)) {
    g_err_buffer.emplace(GetStdHandle(STD_ERROR_HANDLE));
    g_previous_err = std::cerr.rdbuf(&*g_err_buffer);
  }
  if (g_out_buffer || g_err_buffer) {
    // Noted before the switch, so that a Ctrl-C right after it restores it.
    const UINT current = GetConsoleOutputCP();
    if (current != CP_UTF8) {
      g_saved_output_cp = current;
      if (!SetConsoleOutputCP(CP_UTF8)) g_saved_output_cp = 0;
    }
  }
}

StandardStreams::~StandardStreams() {
  // Whatever is still buffered is shown under the code page it was written for.
  std::cout.flush();
  std::cerr.flush();
  if (g_out_buffer) {
    g_out_buffer->finish();
    std::cout.rdbuf(g_previous_out);
    g_out_buffer.reset();
  }
  if (g_err_buffer) {
    g_err_buffer->finish();
    std::cerr.rdbuf(g_previous_err);
    g_err_buffer.reset();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The handler stays: a Ctrl-C from here to the process's end still ends it
  // with status 130, and finds nothing left to restore.
  restore_output_cp();
  g_saved_output_cp = 0;
}

}  // namespace astrovane
