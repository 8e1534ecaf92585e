#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/build_paths.hpp"
#include "support/local_service.hpp"
#include "support/process.hpp"

// astrovane-local --detach: it returns once the service listens, with the
// service's line on its standard output and the pid file written, so that
// the next command of a script or a pasted session finds it ready.

namespace astrovane {
namespace {

namespace fs = std::filesystem;
using test::kLocalToken;
using test::ProcessOptions;
using test::ProcessResult;
using test::run_process;

// The service's token in the environment, for the service and the client alike.
ProcessOptions with_token() {
  ProcessOptions options;
  options.env["ASTROVANE_MANAGEMENT_TOKEN"] = kLocalToken;
  return options;
}

class Scratch {
 public:
  Scratch() {
    std::string name = (fs::temp_directory_path() / "astrovane-startup-XXXXXX").string();
    if (mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string word_after(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + key.size();
  return line.substr(begin, line.find_first_of(" \n", begin) - begin);
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  return in >> pid ? static_cast<pid_t>(pid) : -1;
}

// Whether `pid` has ended: gone, or a zombie that whoever adopted it has not
// reaped yet (it is not the test's child).
bool gone(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string::npos && line.compare(name_end, 3, ") Z") == 0;
}

// Waits, bounded, for `pid` to end.
bool ended(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(LocalStartup, DetachReturnsOnceTheServiceListens) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path pid_file = scratch.path() / "service.pid";
  // Each start is followed at once by a client command, as in a session.
  for (int round = 0; round < 3; ++round) {
    const ProcessResult started = run_process(
        test::local_binary(),
        {"--detach", "--pid-file", pid_file.string(), "--port", "0", "--provision-seconds", "0"},
        with_token());
    ASSERT_EQ(started.status, 0) << started.err;
    // The one line, and nothing else; the service no longer holds the pipe,
    // or run_process would still be reading.
    ASSERT_EQ(started.out.rfind("astrovane-local listening endpoint=http://127.0.0.1:", 0), 0u)
        << started.out;
    EXPECT_EQ(started.out.find('\n'), started.out.size() - 1);
    const pid_t pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0);

    const ProcessResult workspace = run_process(
        test::astrovane_binary(),
        {"--json", "--allow-local-http", "--endpoint", word_after(started.out, "endpoint="),
         "--workspace", word_after(started.out, "workspace="), "workspace"},
        with_token());
    EXPECT_EQ(workspace.status, 0) << workspace.out;

    // It stops on SIGTERM like a service in the foreground; its pid file
    // goes last, after its temporary data.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(ended(pid));
    EXPECT_FALSE(fs::exists(pid_file));
    EXPECT_FALSE(fs::exists(word_after(started.out, "data=")));
  }
}

TEST(LocalStartup, DetachReportsAFailedStart) {
  Scratch scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path pid_file = scratch.path() / "service.pid";
  test::LocalService running;
  if (!running.ok()) GTEST_SKIP() << "astrovane-local did not start on loopback";

  // The port is taken: the start fails with the service's own message and
  // status, and no pid file is left.
  const ProcessResult taken = run_process(
      test::local_binary(),
      {"--detach", "--pid-file", pid_file.string(), "--port", std::to_string(running.port())},
      with_token());
  EXPECT_EQ(taken.status, 1);
  EXPECT_TRUE(taken.out.empty()) << taken.out;
  EXPECT_NE(taken.err.find("already in use"), std::string::npos) << taken.err;
  EXPECT_FALSE(fs::exists(pid_file));

  // --detach needs a pid file to say what to stop.
  const ProcessResult bare =
      run_process(test::local_binary(), {"--detach", "--port", "0"}, with_token());
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("--pid-file"), std::string::npos) << bare.err;
}

}  // namespace
}  // namespace astrovane
