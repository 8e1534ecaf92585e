#include "load/worker.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "load/load_process.hpp"
#include "load/package.hpp"
#include "state/crypto.hpp"
#include "state/faults.hpp"
#include "state/sqlite.hpp"
#include "state/storage_fault.hpp"
#include "state/sync.hpp"

namespace astrovane::local {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kProvisionTick = 50ms;
constexpr auto kCheckpointEvery = 1s;
constexpr auto kVerifyIdle = 500ms;
// A loaded dump may grow to four times its text, and to at least this much,
// but never past --max-database-bytes.
constexpr std::uint64_t kLeastDatabaseCeiling = 64ULL << 20;
// The phases of an import that waits for the machine; the client shows them
// as they are.
constexpr const char* kWaitingForSpace = "waiting for disk space";
constexpr const char* kWaitingForStorage = "waiting for storage after an I/O error";

bool waiting_phase(const std::string& phase) {
  return phase == kWaitingForSpace || phase == kWaitingForStorage;
}

// Background work yields the processor to requests: verifying a large import
// (its digest, its package body, a dump's loader, which inherits this) must
// not slow the answers of the service.
void yield_to_requests() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Bytes the service may still write on the file system of `path`; nothing
// when that cannot be told.
std::optional<std::uint64_t> free_bytes(const fs::path& path) {
  struct statvfs stats {};
  if (::statvfs(path.c_str(), &stats) != 0) return std::nullopt;
  return std::uint64_t{stats.f_bavail} * stats.f_frsize;
}

// How much more room than a failed attempt had the next one needs: more than
// the largest write the loading makes at once, since an attempt may stop that
// far short of the end of the space.
constexpr std::uint64_t kLeastGain = 1ULL << 20;

// SHA-256 of the first `size` bytes of the file; a storage failure when it
// cannot be read or is shorter, kInterrupted when `abandoned` turns true
// meanwhile.
template <typename Abandoned>
tl::expected<std::string, const char*> file_sha256(const fs::path& path, std::uint64_t size,
                                                   Abandoned abandoned) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return tl::unexpected<const char*>(storage_fault(errno));
  Sha256 digest;
  std::string buffer(1 << 20, '\0');
  std::uint64_t done = 0;
  const char* failure = nullptr;
  while (failure == nullptr && done < size && !abandoned()) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = storage_fault(errno);
    } else if (n == 0) {
      failure = "storage_error";
    } else {
      digest.update(buffer.data(), static_cast<std::size_t>(n));
      done += static_cast<std::uint64_t>(n);
    }
  }
  ::close(fd);
  if (failure != nullptr) return tl::unexpected<const char*>(failure);
  if (done != size) return tl::unexpected<const char*>(kInterrupted);
  std::string hex = digest.hex();
  if (hex.empty()) return tl::unexpected<const char*>("storage_error");
  return hex;
}

}  // namespace

Worker::~Worker() {
  stop();
}

void Worker::start() {
  provisioner_ = std::thread([this] {
    yield_to_requests();
    provision_loop();
  });
  verifier_ = std::thread([this] {
    yield_to_requests();
    verify_loop();
  });
}

void Worker::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wakeup_.notify_all();
  if (provisioner_.joinable()) provisioner_.join();
  if (verifier_.joinable()) verifier_.join();
}

void Worker::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = true;
  }
  wakeup_.notify_all();
}

void Worker::cancel(const Uuid& import) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_ && *current_ == import) cancelled_ = true;
  }
  wakeup_.notify_all();
}

bool Worker::pause(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto span =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
  wakeup_.wait_for(lock, span, [this] { return abandoned(); });
  return !abandoned();
}

void Worker::provision_loop() {
  auto checkpointed = std::chrono::steady_clock::now();
  while (!stopping_) {
    provision_due();
    // The catalogue's commits reach its file here, off the catalogue lock:
    // every second, and sooner when a burst of them has made the log long.
    if (std::chrono::steady_clock::now() - checkpointed >= kCheckpointEvery ||
        catalogue_.log_is_long()) {
      catalogue_.checkpoint();
      checkpointed = std::chrono::steady_clock::now();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wakeup_.wait_for(lock, kProvisionTick, [this] { return stopping_.load(); });
  }
}

void Worker::provision_due() {
  std::vector<OperationRow> operations;
  {
    auto unfinished = catalogue_.read().unfinished_operations();
    if (!unfinished) return;
    operations = std::move(*unfinished);
  }
  const std::int64_t now = now_ms();
  for (auto& operation : operations) {
    if (stopping_) return;
    const bool due = now >= operation.done_at;
    if (!due && (now < operation.running_at || operation.status != "queued")) continue;
    // The database file is made (and its name synced) before the catalogue
    // is written; nothing else touches a database while it provisions.
    const bool created = due && create_database_file(dirs_.database_file(operation.database_id));
    auto session = catalogue_.write();
    Transaction transaction(session.connection());
    if (!transaction.ok()) return;
    if (due) {
      auto database = session.database(operation.database_id);
      if (!database || !*database) continue;
      operation.status = created ? "succeeded" : "failed";
      (*database)->status = created ? "active" : "failed";
      (*database)->updated_at = now;
      if (!session.update(**database)) continue;
    } else {
      operation.status = "running";
    }
    operation.updated_at = now;
    if (session.update(operation)) transaction.commit();
  }
}

std::optional<ImportRow> Worker::next_import(std::chrono::steady_clock::duration& idle) {
  std::vector<ImportRow> rows;
  {
    auto found = catalogue_.read().verifying_imports();
    if (!found) return std::nullopt;
    rows = std::move(*found);
  }
  // Only imports still verifying and still to wait keep their retry time. One
  // waiting for space is tried only once there is room; until then it looks
  // again after the same interval.
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::uint64_t> free;
  bool free_known = false;
  std::map<std::string, Retry> waiting;
  std::optional<ImportRow> due;
  for (auto& row : rows) {
    auto at = retry_at_.find(row.id.str());
    if (at != retry_at_.end() && at->second.at <= now && at->second.least_free > 0) {
      if (!free_known) {
        free = free_bytes(dirs_.root());
        free_known = true;
      }
      if (free && *free < at->second.least_free) at->second.at = now + retry_interval();
    }
    if (at == retry_at_.end() || at->second.at <= now) {
      if (!due) due = std::move(row);
      continue;
    }
    waiting.insert(*at);
    idle = std::min(idle, at->second.at - now);
  }
  retry_at_ = std::move(waiting);
  return due;
}

std::chrono::steady_clock::duration Worker::retry_interval() const {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(settings_.storage_retry_seconds));
}

void Worker::verify_loop() {
  while (!stopping_) {
    std::chrono::steady_clock::duration idle = kVerifyIdle;
    if (auto next = next_import(idle)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = next->id;
        cancelled_ = false;
      }
      verify(*next);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        current_.reset();
        cancelled_ = false;
      }
      // Still verifying without a retry time means the catalogue could not
      // be written: it is tried again after a little while instead of at
      // once. An import that ended loses this on the next turn.
      retry_at_.try_emplace(next->id.str(), Retry{std::chrono::steady_clock::now() + kVerifyIdle});
      continue;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wakeup_.wait_for(lock, idle, [this] { return stopping_ || pending_; });
    pending_ = false;
  }
}

void Worker::verify(ImportRow row) {
  const fs::path staging = dirs_.staging_file(row.id);
  const fs::path loading = dirs_.loading_file(row.database_id);
  const bool is_dump = row.format == "sql-dump";
  // An import tried again after waiting for the machine keeps the phase that
  // says so until it ends, and spends no least time in its phases again.
  const bool retrying = waiting_phase(row.phase);

  // Moves the import to `phase`; false when it is no longer verifying.
  const auto enter = [&](const char* phase) {
    auto session = catalogue_.write();
    auto current = session.import(row.id);
    if (!current || !*current || (*current)->status != "verifying") return false;
    if (retrying) return true;
    (*current)->phase = phase;
    (*current)->updated_at = now_ms();
    return session.update(**current).has_value();
  };
  const auto pause_in_phase = [&] {
    return retrying ? !abandoned() : pause(settings_.phase_seconds);
  };
  // Ends the import in `status` and removes `leftovers` while the import is
  // held, so that no reader of it sees the end with the files still there.
  // The end is committed durably before a file goes: a power loss never
  // brings back an import that needs a file already removed. With the
  // writer held, the import is checked to be still verifying, then `before`
  // (false to give up) runs, then the commit.
  const auto settle = [&](const char* status, const char* failure_code,
                          std::initializer_list<fs::path> leftovers, auto before) {
    const auto held = catalogue_.holds().hold(row.id);
    {
      auto session = catalogue_.write();
      auto current = session.import(row.id);
      if (!current || !*current || (*current)->status != "verifying") return false;
      if (!before()) return false;
      Transaction transaction(session.connection(), /*durable=*/true);
      if (failure_code != nullptr) (*current)->failure_code = failure_code;
      if (!session.move_import(**current, status, status, status) || !transaction.commit()) {
        return false;
      }
    }
    exit_if_at("verify-committed");
    remove_and_sync(leftovers);
    return true;
  };
  const auto fail = [&](const char* code) {
    settle("failed", code, {loading, staging}, [] { return true; });
  };
  // The free space as the loading began: an attempt that ran out of space
  // used up about that much.
  std::optional<std::uint64_t> free_before_loading;
  // A full file system or an I/O error is waited out: the staged file stays,
  // the phase tells what the import waits for, and it is tried again later;
  // after a full file system, only once there is more room than this attempt
  // had.
  const auto wait = [&](const char* code) {
    const bool full = std::strcmp(code, kStorageFull) == 0;
    Retry retry{std::chrono::steady_clock::now() + retry_interval()};
    if (full && free_before_loading) retry.least_free = *free_before_loading + kLeastGain;
    remove_quietly(loading);
    const char* phase = full ? kWaitingForSpace : kWaitingForStorage;
    {
      auto session = catalogue_.write();
      auto current = session.import(row.id);
      if (current && *current && (*current)->status == "verifying" && (*current)->phase != phase) {
        (*current)->phase = phase;
        (*current)->updated_at = now_ms();
        session.update(**current);
      }
    }
    retry_at_[row.id.str()] = retry;
  };
  const auto end_with = [&](const char* code) {
    return is_machine_condition(code) ? wait(code) : fail(code);
  };

  if (!enter("verifying") || !pause_in_phase()) return;
  std::error_code ec;
  const auto size = fs::file_size(staging, ec);
  if (ec && is_machine_condition(storage_fault(ec.value()))) return wait(storage_fault(ec.value()));
  if (ec || size != static_cast<std::uintmax_t>(row.expected_bytes)) {
    return fail("staged_upload_missing");
  }
  // Every chunk matched its own digest, so the bytes are what the client
  // sent: when the whole differs, the file is not the one the import declared.
  const auto digest = file_sha256(staging, size, [this] { return this->abandoned(); });
  if (abandoned()) return;
  if (!digest) return end_with(digest.error());
  if (*digest != row.sha256) return fail("checksum_mismatch");
  std::uint64_t body_offset = 0;
  if (!is_dump) {
    auto checked = check_package(staging, row.engine);
    if (!checked) return end_with(checked.error());
    body_offset = *checked;
  }

  if (!enter("loading") || !pause_in_phase()) return;
  free_before_loading = free_bytes(dirs_.root());
  const auto abandoned = [this] { return this->abandoned(); };
  tl::expected<void, const char*> loaded;
  if (is_dump) {
    LoadLimits limits;
    const auto expected = static_cast<std::uint64_t>(row.expected_bytes);
    limits.max_database_bytes =
        std::min(settings_.max_database_bytes, std::max(kLeastDatabaseCeiling, expected * 4));
    limits.deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(settings_.load_timeout_seconds));
    limits.abandoned = abandoned;
    loaded = load_sql_dump_isolated(staging, loading, limits);
  } else {
    loaded = keep_package_body(staging, body_offset, loading, abandoned);
  }
  if (!loaded) {
    if (loaded.error() == kInterrupted) return remove_quietly(loading);
    return end_with(loaded.error());
  }

  // The loaded file takes its name, and that name is synced, before the
  // catalogue says "verified".
  const fs::path final_path =
      is_dump ? dirs_.database_file(row.database_id) : dirs_.package_body(row.database_id);
  const char* failure = nullptr;
  bool named = false;
  const bool settled = settle("verified", nullptr, {staging}, [&] {
    fs::rename(loading, final_path, ec);
    if (ec) {
      failure = storage_fault(ec.value());
      return false;
    }
    named = true;
    if (!sync_directory(final_path.parent_path())) {
      failure = kStorageIoError;
      return false;
    }
    return true;
  });
  if (failure != nullptr) return end_with(failure);
  if (!settled) remove_quietly(named ? final_path : loading);
}

}  // namespace astrovane::local
