#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/wipe.hpp"
#include "platform/console_prompt.hpp"

// The prompt talks to the controlling terminal itself, so redirected standard
// streams neither show the prompt nor feed the answer. Echo is switched off
// for the read and the terminal's previous state is put back on every way
// out: a normal return, a read error, and a terminating signal such as Ctrl-C,
// whose handler restores the state before the signal is raised again.

namespace astrovane {
namespace {

// Longest line kept; the rest of a longer line is read and dropped. A token
// is far shorter, so a longer answer is refused later for its form anyway.
constexpr std::size_t kLineLimit = 4096;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

// What the signal handler needs; written before the handlers are installed
// and only read while they are.
int g_tty = -1;
termios g_saved{};
struct sigaction g_previous[kSignalCount];

void restore_and_reraise(int signal_number) {
  // tcsetattr and sigaction are async-signal-safe.
  tcsetattr(g_tty, TCSAFLUSH, &g_saved);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == signal_number) sigaction(signal_number, &g_previous[i], nullptr);
  }
  // Delivered with the previous disposition once this handler returns.
  raise(signal_number);
}

class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction action {};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) sigaddset(&action.sa_mask, s);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      installed_[i] = false;
      if (sigaction(kSignals[i], nullptr, &g_previous[i]) != 0) continue;
      // A signal the process ignores stays ignored.
      if (g_previous[i].sa_handler == SIG_IGN) continue;
      installed_[i] = sigaction(kSignals[i], &action, nullptr) == 0;
    }
  }
  ~SignalGuard() {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      if (installed_[i]) sigaction(kSignals[i], &g_previous[i], nullptr);
    }
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  bool installed_[kSignalCount];
};

bool write_all(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to the line feed or the end of input. False on a read error.
bool read_line(int fd, std::string& line) {
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0 || c == '\n') return true;
    if (line.size() < kLineLimit) line.push_back(c);
  }
}

}  // namespace

std::optional<std::string> read_private_line(const char* prompt) {
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return std::nullopt;

  termios saved{};
  if (tcgetattr(tty, &saved) != 0) {
    ::close(tty);
    return std::nullopt;
  }
  g_tty = tty;
  g_saved = saved;

  std::optional<std::string> result;
  {
    SignalGuard guard;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    // Echo goes off before the prompt shows, so nothing typed after it is echoed.
    if (tcsetattr(tty, TCSAFLUSH, &quiet) == 0 && write_all(tty, prompt, std::strlen(prompt))) {
      // Reserved up front so that growing never leaves a copy in freed memory.
      std::string line;
      line.reserve(kLineLimit);
      if (read_line(tty, line)) {
        result = std::move(line);
      } else {
        secure_wipe(line.data(), line.size());
      }
      // The Enter key was not echoed; move the cursor on for what follows.
      write_all(tty, "\n", 1);
    }
    tcsetattr(tty, TCSAFLUSH, &saved);
  }
  g_tty = -1;
  ::close(tty);
  return result;
}

}  // namespace astrovane
