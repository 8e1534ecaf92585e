#include "load/load_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "state/storage_fault.hpp"

namespace astrovane::local {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLoaderFlag = "--run-dump-loader";
// How often the service looks at its loader while it runs.
constexpr int kPollMs = 20;

// Every answer a loader may give, so that the failure code the service keeps
// is always one of its own constant texts.
constexpr const char* kCodes[] = {
    "sql_not_permitted",   "sql_error",          "sql_incomplete",
    "statement_too_large", "database_too_large", "load_memory_exceeded",
    "load_timeout",        "database_corrupt",   "storage_error",
    kStorageFull,          kStorageIoError,
};

const char* known_code(const std::string& answer) {
  for (const char* code : kCodes) {
    if (answer == code) return code;
  }
  return nullptr;
}

void set_limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  setrlimit(resource, &limit);
}

// The loader's limits, set in the child between fork and exec, where only
// async-signal-safe calls are allowed.
void limit_loader(rlim_t cpu_seconds, rlim_t file_bytes) {
  set_limit(RLIMIT_CPU, cpu_seconds, cpu_seconds + 1);
  set_limit(RLIMIT_FSIZE, file_bytes, file_bytes);
  set_limit(RLIMIT_CORE, 0, 0);
  set_limit(RLIMIT_NOFILE, 64, 64);
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves terabytes of address space for its shadow, so a
  // sanitizer build relies on SQLite's heap limit alone.
  set_limit(RLIMIT_AS, kLoaderAddressSpace, kLoaderAddressSpace);
#endif
}

// Collects the environment variables the loader needs; the token stays out.
std::vector<std::string> loader_environment() {
  std::vector<std::string> env;
  for (const char* name :
       {"SQLITE_TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Kills the loader and reaps it.
void kill_loader(pid_t pid) {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

tl::expected<void, const char*> load_sql_dump_isolated(const fs::path& dump, const fs::path& target,
                                                       const LoadLimits& limits) {
  const auto now = Clock::now();
  const auto left_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - now).count();
  if (left_ms <= 0) return tl::unexpected<const char*>("load_timeout");
  const rlim_t cpu_seconds = static_cast<rlim_t>(std::ceil(left_ms / 1000.0)) + 1;

  std::vector<std::string> args = {"astrovane-local",
                                   kLoaderFlag,
                                   dump.string(),
                                   target.string(),
                                   std::to_string(limits.max_database_bytes),
                                   std::to_string(left_ms)};
  std::vector<std::string> env = loader_environment();
  auto argv = pointers(args);
  auto envp = pointers(env);

  int answer[2];
  if (pipe2(answer, O_CLOEXEC) != 0) return tl::unexpected<const char*>("storage_error");
  const pid_t parent = getpid();
  sigset_t none;
  sigemptyset(&none);
  const pid_t pid = fork();
  if (pid == 0) {
    // Its own process group, so a terminal's ^C reaches only the service,
    // which then ends the loader itself; and gone with the service if that is
    // killed outright.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0 || dup2(answer[1], 1) < 0) _exit(1);
    close_range(3, ~0U, 0);
    limit_loader(cpu_seconds, static_cast<rlim_t>(limits.max_database_bytes));
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve("/proc/self/exe", argv.data(), envp.data());
    _exit(127);
  }
  close(answer[1]);
  if (pid < 0) {
    close(answer[0]);
    return tl::unexpected<const char*>("storage_error");
  }

  std::string text;
  bool open = true;
  int status = 0;
  while (true) {
    if (limits.abandoned && limits.abandoned()) {
      close(answer[0]);
      kill_loader(pid);
      return tl::unexpected<const char*>(kInterrupted);
    }
    if (Clock::now() >= limits.deadline) {
      close(answer[0]);
      kill_loader(pid);
      return tl::unexpected<const char*>("load_timeout");
    }
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (open) {
      pollfd in{answer[0], POLLIN, 0};
      if (poll(&in, 1, kPollMs) > 0) {
        char block[64];
        const ssize_t n = read(answer[0], block, sizeof block);
        if (n > 0 && text.size() < 64) text.append(block, static_cast<std::size_t>(n));
        if (n == 0) open = false;
      }
    } else {
      usleep(kPollMs * 1000);
    }
  }
  // Whatever it wrote just before it ended is still in the pipe.
  char block[64];
  ssize_t n;
  while (open && text.size() < 64 && (n = read(answer[0], block, sizeof block)) > 0) {
    text.append(block, static_cast<std::size_t>(n));
  }
  close(answer[0]);

  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) {
    return tl::unexpected<const char*>("load_timeout");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return tl::unexpected<const char*>("load_failed");
  }
  if (text == "ok\n") return {};
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const char* code = known_code(text);
  return tl::unexpected<const char*>(code != nullptr ? code : "load_failed");
}

std::optional<int> run_loader_mode(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kLoaderFlag) != 0) return std::nullopt;
  if (argc != 6) return 2;
  char* end = nullptr;
  const unsigned long long max_bytes = std::strtoull(argv[4], &end, 10);
  if (*end != '\0') return 2;
  const long long left_ms = std::strtoll(argv[5], &end, 10);
  if (*end != '\0') return 2;

  sqlite3_hard_heap_limit64(kLoaderHeapBytes);
  LoadLimits limits;
  limits.max_database_bytes = max_bytes;
  limits.deadline = Clock::now() + std::chrono::milliseconds(left_ms);
  const auto loaded = load_sql_dump(argv[2], argv[3], limits);
  std::printf("%s\n", loaded ? "ok" : loaded.error());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace astrovane::local
