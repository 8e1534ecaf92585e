/*
 * Handles an uploaded package in two passes, each opening the file anew by its path. check_package
 * validates the fixed twelve-byte prefix and the JSON header and returns the offset at which the
 * body starts; keep_package_body takes such an offset and copies the rest without interpreting it.
 * As no descriptor is shared, the file has to stay unchanged between the two calls. Failures are
 * short code strings, with errno values translated by storage_fault.
 */
#include "package.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/json.hpp"
#include "dump_loader.hpp"
#include "storage_fault.hpp"

namespace astrovane::local {
namespace {
namespace fs = std::filesystem;

constexpr std::uint32_t kHeaderLimit = 8192;

// Closes its descriptor on each return path of the functions below. Keep it a plain local, since a
// copy would close the same descriptor a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly `size` bytes unless the file ends first; the count read, or
// -1 on a read error.
ssize_t read_fully(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // A read may return less than was asked for, so only 0 counts as the end of the file.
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

}  // namespace

tl::expected<std::uint64_t, const char*> check_package(const fs::path& file,
                                                       const std::string& engine) {
  Fd in;
  in.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in.fd < 0) return tl::unexpected<const char*>(storage_fault(errno));
  std::array<char, 12> head{};
  const ssize_t got = read_fully(in.fd, head.data(), head.size());
  if (got < 0) return tl::unexpected<const char*>(storage_fault(errno));
  if (static_cast<std::size_t>(got) != head.size())
    return tl::unexpected<const char*>("package_truncated");
  if (std::memcmp(head.data(), "KVDX1\0\0\0", 8) != 0) {
    return tl::unexpected<const char*>("package_magic_invalid");
  }
  // Going through unsigned char keeps bytes above 127 from being sign-extended, and shifting makes
  // the host's byte order irrelevant. Bytes 0, 0, 1, 44 give 256 + 44 = 300, so the body starts at
  // 312.
  const auto* b = reinterpret_cast<const unsigned char*>(head.data()) + 8;
  const std::uint32_t length = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                               (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  // Has to precede the allocation below, which takes its size from the file.
  if (length == 0 || length > kHeaderLimit)
    return tl::unexpected<const char*>("package_header_invalid");
  std::string header(length, '\0');
  const ssize_t header_got = read_fully(in.fd, header.data(), length);
  if (header_got < 0) return tl::unexpected<const char*>(storage_fault(errno));
  if (static_cast<std::size_t>(header_got) != length)
    return tl::unexpected<const char*>("package_truncated");
  const Json value = parse_json(header);
  const Json* declared = member(value, "engine");
  if (declared == nullptr || !declared->is_string() ||
      (*declared != "libsql" && *declared != "zarid-iviz")) {
    return tl::unexpected<const char*>("package_header_invalid");
  }
  if (*declared != engine) return tl::unexpected<const char*>("package_engine_mismatch");
  return 12 + std::uint64_t{length};
}

tl::expected<void, const char*> keep_package_body(const fs::path& file, std::uint64_t offset,
                                                  const fs::path& target,
                                                  const std::function<bool()>& abandoned) {
  std::error_code ec;
  // The open below uses O_EXCL and would fail on a leftover target. An error here is ignored
  // because a target that is still there makes that open fail.
  fs::remove(target, ec);
  Fd in;
  in.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in.fd < 0 || ::lseek(in.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return tl::unexpected<const char*>(storage_fault(errno));
  }
  Fd out;
  out.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out.fd < 0) return tl::unexpected<const char*>(storage_fault(errno));
  std::string buffer(1 << 20, '\0');
  const char* failure = nullptr;
  while (failure == nullptr) {
    // Asked once per buffer of 1 MiB, so an interruption waits for at most one read and write. An
    // empty function means the copy cannot be abandoned.
    if (abandoned && abandoned()) {
      failure = kInterrupted;
      break;
    }
    const ssize_t n = read_fully(in.fd, buffer.data(), buffer.size());
    if (n < 0) {
      failure = storage_fault(errno);
    } else if (n == 0) {
      break;
    } else if (const int error = write_fully(out.fd, buffer.data(), static_cast<std::size_t>(n))) {
      failure = storage_fault(error);
    }
  }
  // Write errors may surface only at the flush, so success is not reported before it. Any failure
  // removes the partial target.
  if (failure == nullptr && ::fsync(out.fd) != 0) failure = storage_fault(errno);
  if (failure != nullptr) {
    fs::remove(target, ec);
    return tl::unexpected<const char*>(failure);
  }
  return {};
}

}  // namespace astrovane::local
