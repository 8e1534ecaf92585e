#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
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
//
// Job control: Ctrl-Z (SIGTSTP), or a read or a change of the terminal from
// the background (SIGTTIN, SIGTTOU), stops the program in the middle of the
// prompt. Its handler puts the terminal back as it was, so that the shell
// that takes over sees its own echo, and then stops the process itself. Once
// the process is continued, echo goes off again and the prompt is shown
// again, before anything more is read.
//
// The line is read a byte at a time with the terminal's line editing off
// (non-canonical), and edited here with the terminal's own erase, kill,
// word-erase and end-of-file characters. In canonical mode the terminal
// keeps the unfinished line itself and throws it away at Ctrl-Z; here every
// byte typed is already the program's, so what was typed before a stop is
// kept and the answer goes on after it. The terminal is also told not to
// flush its input at a signal (NOFLSH), and the stop handler takes whatever
// it holds unread before it stops: nothing typed is lost, and nothing of the
// secret is left for the shell to read and echo.
//
// A stop can come at any moment, also after the prompt has been written and
// before the read has started to wait. The stops are therefore held from
// the look at whether one came to the end of the read, and let in only while
// the program waits for a key (ppoll with the mask of before): a stop that
// comes in between is taken as the wait begins and ends it, instead of
// leaving the read waiting with the prompt gone and the terminal echoing.

namespace astrovane {
namespace {

// Longest line kept; the rest of a longer line is read and dropped. A token
// is far shorter, so a longer answer is refused later for its form anyway.
constexpr std::size_t kLineLimit = 4096;

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kStopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr std::size_t kSignalCount = std::size(kEndSignals) + std::size(kStopSignals);

// What the signal handlers share with the read; written before the handlers
// are installed, or by them.
int g_tty = -1;
termios g_saved{};
// Set while the terminal may be in the prompt's state (and g_saved holds the
// state to put back), so that a signal restores it.
volatile sig_atomic_t g_quiet = 0;
// Set by the stop handler once the process has been continued.
volatile sig_atomic_t g_resumed = 0;
// Bytes that were typed but not yet read when the process stopped.
char g_unread[256];
volatile sig_atomic_t g_unread_size = 0;
int g_signals[kSignalCount];
struct sigaction g_previous[kSignalCount];

void restore_previous(int signal_number) {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (g_signals[i] == signal_number) sigaction(signal_number, &g_previous[i], nullptr);
  }
}

void restore_and_reraise(int signal_number) {
  // tcsetattr and sigaction are async-signal-safe.
  if (g_quiet != 0) tcsetattr(g_tty, TCSAFLUSH, &g_saved);
  restore_previous(signal_number);
  // Delivered with the previous disposition once this handler returns.
  raise(signal_number);
}

void restore_and_stop(int signal_number) {
  const int saved_errno = errno;
  // Only the foreground may set the terminal; from the background it would
  // change the state under the shell that now owns it.
  if (g_quiet != 0 && tcgetpgrp(g_tty) == getpgrp()) {
    int pending = 0;
    if (ioctl(g_tty, FIONREAD, &pending) == 0 && pending > 0) {
      const std::size_t room = sizeof g_unread - static_cast<std::size_t>(g_unread_size);
      const std::size_t wanted =
          static_cast<std::size_t>(pending) < room ? static_cast<std::size_t>(pending) : room;
      const ssize_t n = ::read(g_tty, g_unread + g_unread_size, wanted);
      if (n > 0) g_unread_size = g_unread_size + static_cast<sig_atomic_t>(n);
    }
    tcsetattr(g_tty, TCSAFLUSH, &g_saved);
    // The line the prompt is on ends here; the shell writes what follows.
    (void)!::write(g_tty, "\n", 1);
  }
  g_quiet = 0;
  // Stops with the default action, here: the signal is blocked while its
  // handler runs, and delivered the moment it is unblocked.
  struct sigaction ours {};
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(signal_number, &stop, &ours);
  raise(signal_number);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
  // Continued (or never stopped: an orphaned process group ignores stops).
  sigaction(signal_number, &ours, nullptr);
  g_resumed = 1;
  errno = saved_errno;
}

class SignalGuard {
 public:
  SignalGuard() {
    std::size_t i = 0;
    for (int s : kEndSignals) g_signals[i++] = s;
    for (int s : kStopSignals) g_signals[i++] = s;
    // Without SA_RESTART: a wait for a key or a setting of the terminal
    // interrupted by a stop comes back with EINTR, and the prompt is shown
    // again.
    struct sigaction end {};
    end.sa_handler = restore_and_reraise;
    sigemptyset(&end.sa_mask);
    for (int s : g_signals) sigaddset(&end.sa_mask, s);
    struct sigaction stop = end;
    stop.sa_handler = restore_and_stop;
    for (i = 0; i < kSignalCount; ++i) {
      installed_[i] = false;
      if (sigaction(g_signals[i], nullptr, &g_previous[i]) != 0) continue;
      // A signal the process ignores stays ignored.
      if (g_previous[i].sa_handler == SIG_IGN) continue;
      const bool stops = i >= std::size(kEndSignals);
      installed_[i] = sigaction(g_signals[i], stops ? &stop : &end, nullptr) == 0;
    }
  }
  ~SignalGuard() {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      if (installed_[i]) sigaction(g_signals[i], &g_previous[i], nullptr);
    }
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  bool installed_[kSignalCount];
};

// Writes all of `text`; false on an error, or when a stop came in between
// (the prompt is then shown again from the start).
bool write_all(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n < 0) {
      if (errno == EINTR) {
        if (g_resumed != 0) return false;
        continue;
      }
      return false;
    }
    text += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

enum class Typed { More, End };

// The line editing that the terminal does in canonical mode, on `line`.
class LineEditor {
 public:
  explicit LineEditor(std::string& line) : line_(line) {}

  Typed take(unsigned char c, const termios& keys) {
    if (c == '\n' || c == '\r') return Typed::End;
    if (is(c, keys, VEOF)) return line_.empty() ? Typed::End : Typed::More;
    if (is(c, keys, VERASE)) {
      erase_character();
    } else if (is(c, keys, VKILL)) {
      secure_wipe(line_.data(), line_.size());
      line_.clear();
    } else if (is(c, keys, VWERASE) && (keys.c_lflag & IEXTEN) != 0) {
      while (!line_.empty() && is_blank(line_.back())) erase_character();
      while (!line_.empty() && !is_blank(line_.back())) erase_character();
    } else if (line_.size() < kLineLimit) {
      line_.push_back(static_cast<char>(c));
    }
    return Typed::More;
  }

 private:
  static bool is(unsigned char c, const termios& keys, int which) {
    return keys.c_cc[which] != _POSIX_VDISABLE && c == keys.c_cc[which];
  }
  static bool is_blank(char c) { return c == ' ' || c == '\t'; }

  // One character, all the bytes of its UTF-8 sequence.
  void erase_character() {
    while (!line_.empty() && (static_cast<unsigned char>(line_.back()) & 0xc0) == 0x80) {
      line_.back() = '\0';
      line_.pop_back();
    }
    if (!line_.empty()) {
      line_.back() = '\0';
      line_.pop_back();
    }
  }

  std::string& line_;
};

// Puts the terminal into the prompt's state and shows the prompt. Called
// again after every stop. False when the terminal cannot be set or written.
bool show_prompt(int tty, const char* prompt) {
  for (;;) {
    g_resumed = 0;
    // Read again after a stop: the shell or the user may have changed it.
    if (tcgetattr(tty, &g_saved) != 0) return false;
    termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON);
    quiet.c_lflag |= NOFLSH;
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    g_quiet = 1;
    // Echo goes off before the prompt shows, so nothing typed after it is echoed.
    if (tcsetattr(tty, TCSAFLUSH, &quiet) != 0) {
      if (errno == EINTR && g_resumed != 0) continue;  // stopped from the background
      return false;
    }
    if (write_all(tty, prompt, std::strlen(prompt))) return true;
    if (g_resumed == 0) return false;
  }
}

enum class Next { Key, Stopped, End, Again, Failed };

// Waits for the next key and reads it, unless a stop came since the prompt
// was shown. The stops are let in only during the wait, so the handler never
// runs between the look at g_resumed and the read, nor takes the key that
// the wait saw: every key read comes before what a later stop takes.
Next next_key(int tty, unsigned char& c) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : kStopSignals) sigaddset(&stops, s);
  sigset_t waiting;
  if (pthread_sigmask(SIG_BLOCK, &stops, &waiting) != 0) return Next::Failed;
  Next next = Next::Stopped;
  if (g_resumed == 0) {
    pollfd ready{tty, POLLIN, 0};
    next = Next::Again;
    if (ppoll(&ready, 1, nullptr, &waiting) > 0) {
      const ssize_t n = ::read(tty, &c, 1);
      if (n == 1) {
        next = Next::Key;
      } else if (n == 0) {
        next = Next::End;
      } else if (errno == EIO && tcgetpgrp(tty) != getpgrp()) {
        // The terminal was given to another group, and with SIGTTIN held a
        // read from the background fails instead of stopping. The signal is
        // sent as the terminal sends it, and taken once it is let in below.
        kill(0, SIGTTIN);
        next = Next::Stopped;
      } else if (errno != EINTR && errno != EAGAIN) {
        next = Next::Failed;
      }
    } else if (errno != EINTR) {
      next = Next::Failed;
    } else if (g_resumed != 0) {
      next = Next::Stopped;
    }
  }
  pthread_sigmask(SIG_SETMASK, &waiting, nullptr);
  // A SIGTTIN the process ignores: the read fails, as it does unheld.
  if (next == Next::Stopped && g_resumed == 0) next = Next::Failed;
  return next;
}

// Reads the answer up to the end of its line or of the input, showing the
// prompt again after each stop. False on a read error.
bool read_answer(int tty, const char* prompt, std::string& line) {
  LineEditor editor(line);
  if (!show_prompt(tty, prompt)) return false;
  for (;;) {
    unsigned char c;
    switch (next_key(tty, c)) {
      case Next::Key:
        if (editor.take(c, g_saved) == Typed::End) return true;
        continue;
      case Next::Again: continue;
      case Next::End: return true;
      case Next::Failed: return false;
      case Next::Stopped: break;
    }
    // Stopped and continued: what the stop handler took from the terminal
    // was typed after every key read so far.
    bool ended = false;
    const auto taken = static_cast<std::size_t>(g_unread_size);
    for (std::size_t i = 0; i < taken && !ended; ++i) {
      ended = editor.take(static_cast<unsigned char>(g_unread[i]), g_saved) == Typed::End;
    }
    secure_wipe(g_unread, sizeof g_unread);
    g_unread_size = 0;
    if (ended) return true;
    if (!show_prompt(tty, prompt)) return false;
  }
}

}  // namespace

bool standard_input_is_terminal() {
  return isatty(STDIN_FILENO) != 0;
}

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
  g_unread_size = 0;

  std::optional<std::string> result;
  {
    SignalGuard guard;
    // Reserved up front so that growing never leaves a copy in freed memory.
    std::string line;
    line.reserve(kLineLimit);
    const bool read = read_answer(tty, prompt, line);
    if (g_quiet != 0) {
      // The Enter key was not echoed; move the cursor on for what follows.
      write_all(tty, "\n", 1);
    }
    if (read) {
      result = std::move(line);
    } else {
      secure_wipe(line.data(), line.size());
    }
    g_quiet = 0;
    tcsetattr(tty, TCSAFLUSH, &g_saved);
    // What a stop after the end of the line took, typed after it.
    secure_wipe(g_unread, sizeof g_unread);
    g_unread_size = 0;
  }
  g_tty = -1;
  ::close(tty);
  return result;
}

}  // namespace astrovane
