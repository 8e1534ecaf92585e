#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/json.hpp"
#include "main/token_source.hpp"
#include "support/loopback_peer.hpp"
#include "support/process.hpp"

namespace astrovane {
namespace {

using test::LoopbackPeer;
using test::ProcessOptions;
using test::ProcessResult;
using test::Reply;
using test::run_process;

const std::string kToken =
    "avm_0123456789abcdef0123456789abcdef_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";
const std::string kWorkspace = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const char* kStdinFailure = "Could not read the management token from stdin";
const char* kPromptFailure =
    "Private console prompt unavailable; use a CI secret environment variable or --token-stdin";
const char* kEnvironmentFailure =
    "Set ASTROVANE_MANAGEMENT_TOKEN privately, or use --token-stdin / --prompt-token";

// `text` as UTF-16LE bytes, without a mark; the low byte of each unit first.
std::string utf16le(std::u16string_view text) {
  std::string bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xff));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// The token as Windows PowerShell 5.1 writes it with `>` or Out-File.
const std::string kUtf16Mark = "\xff\xfe";
std::string as_out_file(const std::string& ascii) {
  return kUtf16Mark + utf16le(std::u16string(ascii.begin(), ascii.end()) + u"\r\n");
}

TEST(TokenFromStdin, StripsOnlyTrailingLineEnds) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {kToken + "\r\n", kToken},
      {kToken + "\n\n", kToken},
      {kToken + "\r\n\r\r\n", kToken},
      {" " + kToken, " " + kToken},
      {kToken + " \t\n", kToken + " \t"},
      {"\n" + kToken, "\n" + kToken},
      {"a\nb\r\n", "a\nb"},
      {"", ""},
      {"\r\n", ""},
      {"caf\xc3\xa9\n", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto token = token_from_stdin_bytes(c.in);
    ASSERT_TRUE(token) << c.in;
    EXPECT_EQ(*token, c.out);
  }
}

// Windows PowerShell writes U+FEFF before text it pipes with a UTF-8 output
// encoding, and Windows PowerShell 5.1 writes files as UTF-16LE after the
// mark FF FE; exactly one mark at the very start is dropped, and only input
// that starts with FF FE is decoded from UTF-16LE.
TEST(TokenFromStdin, DropsOneLeadingByteOrderMark) {
  const std::string mark = "\xef\xbb\xbf";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {mark + kToken, kToken},
      {mark + kToken + "\r\n", kToken},
      {mark + mark + kToken + "\n", mark + kToken},
      {mark + "\r\n", ""},
      {mark, ""},
      {" " + mark + kToken, " " + mark + kToken},
      {"\n" + mark + kToken, "\n" + mark + kToken},
      {kToken + mark + "\n", kToken + mark},
      {"\xef\xbb\xbe" + kToken, "\xef\xbb\xbe" + kToken},  // U+FEFE is no mark
      // UTF-16LE after its mark.
      {as_out_file(kToken), kToken},
      {kUtf16Mark + utf16le(u"avm_x"), "avm_x"},
      {kUtf16Mark, ""},
      {kUtf16Mark + utf16le(u"\r\n\r\n"), ""},
      {kUtf16Mark + utf16le(u"caf\u00e9 \U0001F511\n"), "caf\xc3\xa9 \xf0\x9f\x94\x91"},
      {kUtf16Mark + utf16le(u"\ufeff") + utf16le(u"avm_x"), mark + "avm_x"},  // a second mark stays
      {kUtf16Mark + utf16le(u" avm_x\r\n"), " avm_x"},
      // Without the mark at the very start, bytes stay bytes.
      {utf16le(u"avm_x"), std::string("a\0v\0m\0_\0x\0", 10)},
  };
  for (const auto& c : cases) {
    auto token = token_from_stdin_bytes(c.in);
    ASSERT_TRUE(token) << c.in;
    EXPECT_EQ(*token, c.out);
  }
}

TEST(TokenFromStdin, RefusesInvalidUtf8OrUtf16) {
  const std::string mark = "\xef\xbb\xbf";
  const std::string refused[] = {
      // A mark cut short is no mark: it is not dropped, and the bytes are refused.
      "\xff", "ab\xc3", "ab\xe2\x82", "\xc0\xaf", "\xed\xa0\x80\n",
      "\xef\xbb"
      "avm_",
      // After FF FE: an odd number of bytes, or a surrogate without its partner.
      kUtf16Mark + "a", kUtf16Mark + utf16le(u"avm_x") + "\n", kUtf16Mark + utf16le(u"avm_x\xD800"),
      kUtf16Mark + utf16le(u"\xDC00_avm"), kUtf16Mark + utf16le(u"\xD83D_"),
      kUtf16Mark + utf16le(u"\xDD11\xD83D"),
      // The mark only counts at the very start; the big-endian one is not decoded.
      mark + kUtf16Mark + utf16le(u"avm_x"), "\xfe\xff" + std::string("\0a\0v\0m", 6)};
  for (const std::string& bytes : refused) {
    auto token = token_from_stdin_bytes(bytes);
    ASSERT_FALSE(token) << testing::PrintToString(bytes);
    EXPECT_EQ(to_json(token.error()), to_json(Failure(Code::Argument, kStdinFailure)));
  }
}

// --- through the built program ------------------------------------------

struct Outcome {
  ProcessResult result;
  std::vector<test::Recorded> requests;
};

// Runs `workspace` against a peer that answers {} to everything, with the
// token source chosen by `flags`, `env` and `input`.
Outcome run_workspace(const std::vector<std::string>& flags, std::map<std::string, std::string> env,
                      std::optional<std::string> input) {
  LoopbackPeer peer;
  peer.set_handler([](const test::Recorded&) { return Reply::json(200, "{}"); });
  std::vector<std::string> args = {"--json",      "--allow-local-http", "--endpoint",
                                   peer.origin(), "--workspace",        kWorkspace};
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back("workspace");
  ProcessOptions options;
  options.env = std::move(env);
  options.input = std::move(input);
  Outcome run{run_process(test::astrovane_binary(), args, options), {}};
  run.requests = peer.requests();
  return run;
}

std::string error_code(const ProcessResult& result) {
  const Json document = parse_json(result.out);
  const Json* error = member(document, "error");
  const Json* code = error ? member(*error, "code") : nullptr;
  return code && code->is_string() ? code->get<std::string>() : "";
}

std::string error_message(const ProcessResult& result) {
  const Json document = parse_json(result.out);
  const Json* error = member(document, "error");
  const Json* message = error ? member(*error, "message") : nullptr;
  return message && message->is_string() ? message->get<std::string>() : "";
}

TEST(TokenSource, StdinTokenIsSentAndEnvironmentIgnored) {
  const Outcome run = run_workspace({"--token-stdin"}, {{"ASTROVANE_MANAGEMENT_TOKEN", "ignored"}},
                                    kToken + "\r\n");
  EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  ASSERT_EQ(run.requests.size(), 1u);
  EXPECT_EQ(run.requests[0].header("Authorization"), "Bearer " + kToken);
}

TEST(TokenSource, StdinTokenAfterAByteOrderMarkIsSent) {
  // As Windows PowerShell pipes it with a UTF-8 output encoding.
  const Outcome run = run_workspace({"--token-stdin"}, {}, "\xef\xbb\xbf" + kToken + "\r\n");
  EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  ASSERT_EQ(run.requests.size(), 1u);
  EXPECT_EQ(run.requests[0].header("Authorization"), "Bearer " + kToken);
  // A second mark is part of the token, whose form is then refused.
  const Outcome twice =
      run_workspace({"--token-stdin"}, {}, "\xef\xbb\xbf\xef\xbb\xbf" + kToken + "\r\n");
  EXPECT_EQ(twice.result.status, 1);
  EXPECT_EQ(error_code(twice.result), "KVD_CLI_CREDENTIAL");
  EXPECT_TRUE(twice.requests.empty());
}

TEST(TokenSource, StdinTokenFileInUtf16IsSent) {
  // A file that Windows PowerShell 5.1 wrote with `>` or Out-File, given on
  // standard input (`< token.txt` in cmd).
  const Outcome run = run_workspace({"--token-stdin"}, {}, as_out_file(kToken));
  EXPECT_EQ(run.result.status, 0) << run.result.out << run.result.err;
  ASSERT_EQ(run.requests.size(), 1u);
  EXPECT_EQ(run.requests[0].header("Authorization"), "Bearer " + kToken);
  // Invalid UTF-16 after the mark is refused before anything is sent.
  const Outcome odd = run_workspace({"--token-stdin"}, {}, as_out_file(kToken) + "x");
  EXPECT_EQ(odd.result.status, 1);
  EXPECT_EQ(error_message(odd.result), kStdinFailure);
  EXPECT_TRUE(odd.requests.empty());
}

TEST(TokenSource, StdinReadsAtMost256Bytes) {
  // Valid UTF-8 in the first 256 bytes and garbage after them: the garbage
  // is never read, so the run fails on the token's form, not on the read.
  const Outcome past = run_workspace({"--token-stdin"}, {}, std::string(256, 'a') + "\xff\xff");
  EXPECT_EQ(past.result.status, 1);
  EXPECT_EQ(error_code(past.result), "KVD_CLI_CREDENTIAL");
  // A two-byte character cut by the limit makes the 256 bytes invalid.
  const Outcome cut = run_workspace({"--token-stdin"}, {}, std::string(255, 'a') + "\xc3\xa9");
  EXPECT_EQ(cut.result.status, 1);
  EXPECT_EQ(error_message(cut.result), kStdinFailure);
  EXPECT_TRUE(past.requests.empty());
  EXPECT_TRUE(cut.requests.empty());
  // The bound counts the bytes read, before UTF-16LE is decoded: 127 units
  // after the mark fill it, and the odd byte after them is never read.
  const std::string units = kUtf16Mark + utf16le(std::u16string(127, u'a'));
  const Outcome wide = run_workspace({"--token-stdin"}, {}, units + "x");
  EXPECT_EQ(wide.result.status, 1);
  EXPECT_EQ(error_code(wide.result), "KVD_CLI_CREDENTIAL");
  // A surrogate pair cut by the bound leaves an unpaired surrogate.
  const std::string pair_cut = kUtf16Mark + utf16le(std::u16string(126, u'a') + u"\U0001F511");
  const Outcome wide_cut = run_workspace({"--token-stdin"}, {}, pair_cut);
  EXPECT_EQ(wide_cut.result.status, 1);
  EXPECT_EQ(error_message(wide_cut.result), kStdinFailure);
  EXPECT_TRUE(wide.requests.empty());
  EXPECT_TRUE(wide_cut.requests.empty());
}

TEST(TokenSource, StdinFailures) {
  const struct {
    std::string input;
    std::string code;
    std::string message;
  } cases[] = {
      {"\xff" + kToken, "KVD_CLI_ARGUMENT", kStdinFailure},
      {"", "KVD_CLI_CREDENTIAL", ""},
      {" " + kToken, "KVD_CLI_CREDENTIAL", ""},
  };
  for (const auto& c : cases) {
    const Outcome run =
        run_workspace({"--token-stdin"}, {{"ASTROVANE_MANAGEMENT_TOKEN", kToken}}, c.input);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(error_code(run.result), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(error_message(run.result), c.message);
    }
    EXPECT_TRUE(run.requests.empty());
  }
}

TEST(TokenSource, EnvironmentValueIsTakenExactly) {
  const Outcome good = run_workspace({}, {{"ASTROVANE_MANAGEMENT_TOKEN", kToken}}, std::nullopt);
  EXPECT_EQ(good.result.status, 0) << good.result.out;
  ASSERT_EQ(good.requests.size(), 1u);
  EXPECT_EQ(good.requests[0].header("Authorization"), "Bearer " + kToken);

  // Empty and line-feed-terminated values reach the client, which refuses their form.
  for (const std::string& value : {std::string(), kToken + "\n"}) {
    const Outcome run = run_workspace({}, {{"ASTROVANE_MANAGEMENT_TOKEN", value}}, std::nullopt);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(error_code(run.result), "KVD_CLI_CREDENTIAL");
    EXPECT_TRUE(run.requests.empty());
  }
}

TEST(TokenSource, EnvironmentAbsentOrNotUtf8) {
  std::vector<std::map<std::string, std::string>> envs = {{}};
  if (!test::client_replaced()) envs.push_back({{"ASTROVANE_MANAGEMENT_TOKEN", "avm_\xff"}});
  for (const auto& env : envs) {
    const Outcome run = run_workspace({}, env, std::nullopt);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(error_code(run.result), "KVD_CLI_ARGUMENT");
    EXPECT_EQ(error_message(run.result), kEnvironmentFailure);
    EXPECT_TRUE(run.requests.empty());
  }
}

TEST(TokenSource, PromptWithoutConsoleFails) {
  // run_process detaches the child from any terminal; the environment's
  // token must not be used instead.
  const Outcome run =
      run_workspace({"--prompt-token"}, {{"ASTROVANE_MANAGEMENT_TOKEN", kToken}}, kToken + "\n");
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(error_message(run.result), kPromptFailure);
  EXPECT_TRUE(run.requests.empty());
}

// --- the prompt on a pseudo-terminal -------------------------------------

struct PtyOptions {
  // Standard input is the terminal as well.
  bool terminal_input = false;
  // The program starts stopped under ptrace, for signal_after_terminal_write.
  bool traced = false;
};

// The program runs in a new session whose controlling terminal is the slave
// side of a pseudo-terminal; its standard streams are pipes and /dev/null,
// so whatever reaches the master side came through the terminal itself.
class PtyRun {
 public:
  PtyRun(const std::vector<std::string>& args, const std::vector<std::string>& env,
         PtyOptions options = {}) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string slave_name = ptsname(master_);
    slave_ = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) return;
    // Looked at before the program exists: once it runs, it may have set
    // the terminal before the test looks.
    echoed_at_start_ = echo_on();
    int out_pipe[2];
    if (pipe(out_pipe) != 0) return;

    const std::string binary = test::astrovane_binary();
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      // Opening the slave in the new session makes it the controlling terminal.
      const int terminal = open(slave_name.c_str(), O_RDWR);
      if (terminal < 0) _exit(126);
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(options.terminal_input ? terminal : null_fd, 0);
      dup2(out_pipe[1], 1);
      dup2(out_pipe[1], 2);
      for (int fd : {null_fd, out_pipe[0], out_pipe[1], master_, slave_}) close(fd);
      // Stops at the exec for the parent, which traces it.
      if (options.traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out_pipe[1]);
    out_ = out_pipe[0];
    slave_name_ = slave_name;
    if (options.traced && pid_ > 0) {
      int status = 0;
      traced_ =
          waitpid(pid_, &status, 0) == pid_ && WIFSTOPPED(status) &&
          ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0;
      if (!traced_ && !WIFSTOPPED(status)) waited_ = true;  // ptrace refused: the child has gone
    }
  }

  ~PtyRun() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, out_}) {
      if (fd >= 0) close(fd);
    }
  }

  bool ok() const { return pid_ > 0; }
  bool traced() const { return traced_; }

  // Runs the traced program up to the return of its next write to the
  // terminal, sends it `signal` there and lets it go on untraced: the
  // program takes the signal as that write returns, before its next step.
  // This is where a key typed the moment the prompt has been shown meets a
  // program that has not yet started to wait for it. False, the program
  // killed, when no such write comes within a generous safety bound.
  bool signal_after_terminal_write(int signal) {
    if (!traced_) return false;
    // A program that waits in a system call never stops for the tracer.
    std::mutex mutex;
    std::condition_variable changed;
    bool found = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return found; })) {
        kill(pid_, SIGKILL);
      }
    });
    const bool stopped = run_to_terminal_write_return();
    {
      std::lock_guard lock(mutex);
      found = true;
    }
    changed.notify_one();
    watchdog.join();
    if (!stopped) return false;
    traced_ = false;
    return kill(pid_, signal) == 0 && ptrace(PTRACE_DETACH, pid_, nullptr, 0) == 0;
  }

  // Reads the terminal until `text` has appeared; false if the program
  // closed the terminal first (or after a generous safety bound).
  bool read_until(const std::string& text, int times = 1) {
    char buffer[256];
    while (shown(text) < times) {
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, 20000) <= 0) return false;
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  void type(const std::string& text) { (void)!write(master_, text.data(), text.size()); }

  bool echoed_at_start() const { return echoed_at_start_; }
  bool echo_on() const {
    termios state{};
    tcgetattr(slave_, &state);
    return (state.c_lflag & ECHO) != 0;
  }

  // Waits for the program's end and collects what reached the terminal and
  // the standard streams. Returns the exit status, or 128 + signal.
  int finish() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    // Whatever is left on the terminal after the program ended.
    for (;;) {
      pollfd fd{master_, POLLIN, 0};
      if (poll(&fd, 1, 0) <= 0) break;
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& screen() const { return screen_; }
  int shown(const std::string& text) const {
    int count = 0;
    for (std::size_t at = screen_.find(text); at != std::string::npos;
         at = screen_.find(text, at + text.size())) {
      ++count;
    }
    return count;
  }
  const std::string& output() const { return output_; }

 private:
  // Steps the traced program from system call to system call until it
  // stands at the return of a write to the terminal.
  bool run_to_terminal_write_return() {
    bool in_write = false;
    int deliver = 0;
    for (;;) {
      if (ptrace(PTRACE_SYSCALL, pid_, nullptr, deliver) != 0) return false;
      deliver = 0;
      int status = 0;
      if (waitpid(pid_, &status, 0) != pid_) return false;
      if (!WIFSTOPPED(status)) {
        waited_ = true;
        return false;
      }
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        deliver = WSTOPSIG(status);  // a signal for the program: passed on
        continue;
      }
      __ptrace_syscall_info call{};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof call, &call) <= 0) return false;
      if (call.op == PTRACE_SYSCALL_INFO_ENTRY) {
        in_write = call.entry.nr == SYS_write && names_terminal(call.entry.args[0]);
      } else if (call.op == PTRACE_SYSCALL_INFO_EXIT && in_write) {
        return true;
      }
    }
  }

  // Whether the program's descriptor `fd` is the terminal, opened by its
  // own name or as /dev/tty.
  bool names_terminal(std::uint64_t fd) const {
    char target[256];
    const std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    const std::string name(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    return name == "/dev/tty" || name == slave_name_;
  }

  int master_ = -1;
  int slave_ = -1;
  int out_ = -1;
  std::string slave_name_;
  pid_t pid_ = -1;
  bool echoed_at_start_ = false;
  bool traced_ = false;
  bool waited_ = false;
  std::string screen_;
  std::string output_;
};

const char* kPromptText = "Management token (not saved): ";

TEST(ConsolePrompt, ReadsWithoutEchoAndRestoresTheTerminal) {
  LoopbackPeer peer;
  if (!peer.ok()) GTEST_SKIP() << "no loopback socket";
  peer.push(Reply::json(200, R"({"name":"w"})"));
  PtyRun run({"--json", "--allow-local-http", "--endpoint", peer.origin(), "--workspace",
              kWorkspace, "--prompt-token", "workspace"},
             {"ASTROVANE_MANAGEMENT_TOKEN=avm_unused"});
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run.echoed_at_start());
  ASSERT_TRUE(run.read_until(kPromptText));
  EXPECT_FALSE(run.echo_on());
  run.type(kToken + "\n");
  EXPECT_EQ(run.finish(), 0) << run.output();
  EXPECT_TRUE(run.echo_on());
  EXPECT_EQ(run.screen().find(kToken), std::string::npos);
  EXPECT_EQ(run.output().find(kToken), std::string::npos);
  EXPECT_EQ(run.output().find(kPromptText), std::string::npos);
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kToken);
}

// The answer is edited with the terminal's own keys, and Ctrl-Z in the middle
// of it keeps what was typed: the prompt comes back (at once here, where the
// program's process group has no shell to stop it for) and the answer goes
// on after the part typed before.
TEST(ConsolePrompt, EditingAndCtrlZKeepWhatWasTyped) {
  const std::string half = kToken.substr(0, 30);
  const std::string rest = kToken.substr(30);
  const struct {
    const char* what;
    std::vector<std::string> typed;  // each part after the prompt has (once more) been shown
  } cases[] = {
      {"erase", {"avm_X\x7f" + kToken.substr(4) + "\n"}},
      {"erase of a whole UTF-8 character", {half + "\xc3\xa9\x7f" + rest + "\n"}},
      {"kill the line", {"avm_wrong thing\x15" + kToken + "\n"}},
      {"erase a word", {"avm_wrong thing\x17\x17" + kToken + "\n"}},
      {"Ctrl-Z", {half + "\x1a", rest + "\n"}},
      {"Ctrl-Z twice", {half + "\x1a", "\x1a", rest + "\n"}},
      {"Ctrl-Z right after a key", {half + "\x1a" + rest.substr(0, 1), rest.substr(1) + "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackPeer peer;
    if (!peer.ok()) GTEST_SKIP() << "no loopback socket";
    peer.push(Reply::json(200, R"({"name":"w"})"));
    PtyRun run({"--json", "--allow-local-http", "--endpoint", peer.origin(), "--workspace",
                kWorkspace, "--prompt-token", "workspace"},
               {});
    ASSERT_TRUE(run.ok());
    int prompts = 0;
    for (const std::string& part : c.typed) {
      ASSERT_TRUE(run.read_until(kPromptText, ++prompts)) << run.screen();
      EXPECT_FALSE(run.echo_on());
      run.type(part);
    }
    EXPECT_EQ(run.finish(), 0) << run.output();
    EXPECT_EQ(run.shown(kPromptText), prompts);
    EXPECT_TRUE(run.echo_on());
    for (const std::string& piece : {half.substr(4), rest.substr(0, 20), std::string("wrong")}) {
      EXPECT_EQ(run.screen().find(piece), std::string::npos) << run.screen();
    }
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kToken);
  }
}

// Ctrl-Z typed the moment the prompt is shown reaches the program before it
// has started to wait for a key. The prompt must still come back, with echo
// off, rather than the program waiting for a key under a terminal that echoes.
TEST(ConsolePrompt, CtrlZBeforeTheReadStillShowsThePromptAgain) {
  LoopbackPeer peer;
  if (!peer.ok()) GTEST_SKIP() << "no loopback socket";
  peer.push(Reply::json(200, R"({"name":"w"})"));
  PtyRun run({"--json", "--allow-local-http", "--endpoint", peer.origin(), "--workspace",
              kWorkspace, "--prompt-token", "workspace"},
             {}, {.traced = true});
  ASSERT_TRUE(run.ok());
  if (!run.traced()) GTEST_SKIP() << "ptrace is not allowed here";
  // The first write to the terminal is the prompt.
  ASSERT_TRUE(run.signal_after_terminal_write(SIGTSTP));
  ASSERT_TRUE(run.read_until(kPromptText, 2)) << run.screen();
  EXPECT_FALSE(run.echo_on());
  run.type(kToken + "\n");
  EXPECT_EQ(run.finish(), 0) << run.output();
  EXPECT_EQ(run.shown(kPromptText), 2);
  EXPECT_TRUE(run.echo_on());
  EXPECT_EQ(run.screen().find(kToken.substr(4)), std::string::npos) << run.screen();
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kToken);
}

// --token-stdin is for a pipe or a file. From a terminal it would echo the
// secret and wait for an end of input; it fails at once instead, whatever
// the environment holds.
TEST(ConsolePrompt, TokenStdinFromATerminalFailsAtOnce) {
  LoopbackPeer peer;
  if (!peer.ok()) GTEST_SKIP() << "no loopback socket";
  PtyRun run({"--json", "--allow-local-http", "--endpoint", peer.origin(), "--workspace",
              kWorkspace, "--token-stdin", "workspace"},
             {"ASTROVANE_MANAGEMENT_TOKEN=" + kToken}, {.terminal_input = true});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run.finish(), 1);
  const ProcessResult result{.status = 1, .out = run.output(), .err = {}};
  EXPECT_EQ(error_code(result), "KVD_CLI_ARGUMENT");
  EXPECT_EQ(error_message(result), kStdinFailure);
  EXPECT_TRUE(run.echo_on());
  EXPECT_TRUE(peer.requests().empty());
}

TEST(ConsolePrompt, InterruptRestoresTheTerminal) {
  PtyRun run({"--allow-local-http", "--endpoint", "http://127.0.0.1:9", "--workspace", kWorkspace,
              "--prompt-token", "workspace"},
             {});
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(run.read_until(kPromptText));
  EXPECT_FALSE(run.echo_on());
  run.type("avm_partial\x03");  // Ctrl-C while typing
  EXPECT_EQ(run.finish(), 128 + SIGINT);
  EXPECT_TRUE(run.echo_on());
  EXPECT_EQ(run.screen().find("avm_partial"), std::string::npos);
}

}  // namespace
}  // namespace astrovane
