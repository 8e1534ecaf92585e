/*
 * Validates the head of a package file and copies the bytes behind it into a file of their own.
 * check_package reads a fixed-size prefix, takes the header's length from it, reads that header
 * and compares its engine with the expected one. On success it returns the offset just past the
 * header, the kind of offset at which keep_package_body starts copying. Each opens the package by
 * path for itself, so the offset is all that needs to pass between them.
 */
#include "load/package.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/package_header.hpp"
#include "load/dump_loader.hpp"
#include "state/fd.hpp"
#include "state/storage_fault.hpp"

namespace astrovane::local {
namespace {
namespace fs = std::filesystem;

// Reads exactly `size` bytes unless the file ends first; the count read, or
// -1 on a read error.
ssize_t read_fully(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    // An interrupted call moved no bytes, so `done` still marks where the retry must continue.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Writes all of `data`; 0, or the errno of the write that failed (a write
// that takes nothing means a full file system).
int write_fully(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The failure code of an import for what is wrong with its package's head.
const char* package_failure(PackageFault fault) {
  switch (fault) {
    case PackageFault::truncated:
    case PackageFault::header_truncated: return "package_truncated";
    case PackageFault::magic: return "package_magic_invalid";
    case PackageFault::header_length:
    case PackageFault::header_json:
    case PackageFault::engine: return "package_header_invalid";
  }
  return "package_header_invalid";
}

}  // namespace

tl::expected<std::uint64_t, const char*> check_package(const fs::path& file,
                                                       const std::string& engine) {
  Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return tl::unexpected<const char*>(storage_fault(errno));
  std::array<char, kPackagePrefixBytes> prefix{};
  // A file shorter than the prefix is no read error: the view below covers only the `got` bytes,
  // leaving the verdict to package_header_length.
  const ssize_t got = read_fully(in.get(), prefix.data(), prefix.size());
  if (got < 0) return tl::unexpected<const char*>(storage_fault(errno));
  const auto length =
      package_header_length(std::string_view(prefix.data(), static_cast<std::size_t>(got)));
  if (!length) return tl::unexpected(package_failure(length.error()));
  std::string header(*length, '\0');
  const ssize_t header_got = read_fully(in.get(), header.data(), header.size());
  if (header_got < 0) return tl::unexpected<const char*>(storage_fault(errno));
  // Drops the unread zero bytes. If 100 bytes were declared and 40 remained, package_engine
  // receives 40 bytes along with the length 100.
  header.resize(static_cast<std::size_t>(header_got));
  const auto declared = package_engine(header, *length);
  if (!declared) return tl::unexpected(package_failure(declared.error()));
  if (engine_name(*declared) != engine)
    return tl::unexpected<const char*>("package_engine_mismatch");
  return kPackagePrefixBytes + std::uint64_t{*length};
}

tl::expected<void, const char*> keep_package_body(const fs::path& file, std::uint64_t offset,
                                                  const fs::path& target,
                                                  const std::function<bool()>& abandoned) {
  std::error_code ec;
  fs::remove(target, ec);
  Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in || ::lseek(in.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return tl::unexpected<const char*>(storage_fault(errno));
  }
  // O_EXCL makes this fail if the removal above left anything at `target`, so existing content is
  // never written into.
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return tl::unexpected<const char*>(storage_fault(errno));
  std::string buffer(1 << 20, '\0');
  const char* failure = nullptr;
  while (failure == nullptr) {
    if (abandoned && abandoned()) {
      failure = kInterrupted;
      break;
    }
    // A body of 2.5 MiB arrives as 1, 1 and 0.5 MiB, then 0 ends the loop; an empty body leaves an
    // empty target and succeeds.
    const ssize_t n = read_fully(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      failure = storage_fault(errno);
    } else if (n == 0) {
      break;
    } else if (const int error =
                   write_fully(out.get(), buffer.data(), static_cast<std::size_t>(n))) {
      failure = storage_fault(error);
    }
  }
  // Success is reported only after the data is flushed; an earlier failure skips this and keeps
  // its own code.
  if (failure == nullptr && ::fsync(out.get()) != 0) failure = storage_fault(errno);
  if (failure != nullptr) {
    // No partial copy should remain; an error from this removal is ignored so that the first
    // failure is returned.
    fs::remove(target, ec);
    return tl::unexpected<const char*>(failure);
  }
  return {};
}

}  // namespace astrovane::local
