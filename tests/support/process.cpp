/*
 * Runs a program as a child with fork and execve, feeds its standard input and gathers both output
 * streams and its status. Three pipes join the two processes: the child moves its ends onto
 * descriptors 0, 1 and 2 before the exec, while the parent writes the input, closes that pipe and
 * polls the two outputs until both end. Only then is the child reaped and its status translated.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "support/build_paths.hpp"

namespace astrovane::test {

std::string astrovane_binary() {
  // Another build of the client (the Windows one through wine) takes the
  // built one's place without recompiling the tests.
  if (const char* other = std::getenv("ASTROVANE_TEST_CLIENT");
      other != nullptr && *other != '\0') {
    return other;
  }
  return client_binary();
}

bool client_replaced() {
  return astrovane_binary() != client_binary();
}

ProcessResult run_process(const std::string& binary, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};

  std::vector<std::string> env_strings;
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* value = std::getenv(name))
      env_strings.push_back(std::string(name) + "=" + value);
  }
  for (const auto& [key, value] : options.env) env_strings.push_back(key + "=" + value);

  const pid_t pid = fork();
  if (pid == 0) {
    if (options.no_terminal) setsid();
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The originals must go once duplicated: a child that kept in_pipe[1] would hold its own
    // standard input open and never see its end.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    // Ignored in the test process (see main.cpp); an ignored signal would
    // stay ignored across execve and hide how the program meets SIGPIPE.
    std::signal(SIGPIPE, SIG_DFL);
    if (options.stdout_broken_pipe) {
      int gone[2];
      if (pipe(gone) == 0) {
        dup2(gone[1], 1);
        close(gone[0]);
        close(gone[1]);
      }
    } else if (options.stdout_file) {
      close(1);
      if (!options.stdout_file->empty()) {
        // With 1 just closed, open normally returns 1 itself; only another number needs moving and
        // closing.
        const int out_fd = open(options.stdout_file->c_str(), O_WRONLY);
        if (out_fd != 1) {
          dup2(out_fd, 1);
          close(out_fd);
        }
      }
    }
    if (!options.input) {
      const int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, 0);
      close(null_fd);
    }
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(binary.c_str(), argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
    // would run and flush a second time.
    _exit(127);
  }
  close(in_pipe[0]);
  // While the parent held the write ends, its reads below would never reach end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid > 0 && options.started) options.started(pid);

  ProcessResult result;
  if (options.input) {
    // Small inputs only: the pipe buffer takes them without blocking.
    const std::string& input = *options.input;
    std::size_t written = 0;
    while (written < input.size()) {
      const ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  close(in_pipe[1]);

  // Both are watched at once, since a child blocked on one full pipe would never finish the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the finished stream drops out.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9) yields 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace astrovane::test
