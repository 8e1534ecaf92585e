/*
 * Implements the upload file over a POSIX file descriptor, which open acquires and metadata, seek
 * and read then use. A negative handle_ means that nothing is held: those three fail on it and the
 * destructor skips the close. Seek and read share the descriptor's offset, so each read continues
 * where the previous read or seek left it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/upload_file.hpp"

namespace astrovane {

std::optional<std::string_view> final_component(std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.find_last_of('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    // "a/b/./" gives "", then ".", then "b", which is returned; "/" gives only "" and runs out.
    if (last.empty() || last == ".") continue;
    if (last == "..") return std::nullopt;
    return last;
  }
  return std::nullopt;
}

UploadFile::UploadFile(UploadFile&& other) noexcept : handle_(other.handle_) {
  // Left in place, the descriptor would be closed by both destructors.
  other.handle_ = -1;
}

UploadFile& UploadFile::operator=(UploadFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

UploadFile::~UploadFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::optional<UploadFile> UploadFile::open(const std::string& path) {
  // Non-blocking only for the open itself: a FIFO or a device must not hold the
  // run before its kind has been judged. Reads on a regular file never block.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The file is read once, front to back; a hint, so its failure is ignored.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  UploadFile file;
  file.handle_ = fd;
  return file;
}

std::optional<UploadFile::Metadata> UploadFile::metadata() const {
  struct stat info {};
  if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &info) != 0) return std::nullopt;
  Metadata metadata;
  metadata.regular = S_ISREG(info.st_mode);
  metadata.size = info.st_size < 0 ? 0 : static_cast<std::uint64_t>(info.st_size);
  return metadata;
}

bool UploadFile::seek(std::uint64_t offset) {
  // A larger offset would turn negative in a signed 64-bit off_t.
  if (handle_ < 0 || offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  const auto target = static_cast<off_t>(offset);
  return ::lseek(static_cast<int>(handle_), target, SEEK_SET) == target;
}

std::optional<std::size_t> UploadFile::read(char* buffer, std::size_t size) {
  if (handle_ < 0) return std::nullopt;
  std::size_t total = 0;
  while (total < size) {
    const ssize_t n = ::read(static_cast<int>(handle_), buffer + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already placed in the buffer by earlier rounds are not reported.
      return std::nullopt;
    }
    // End of file: a count below `size` tells the caller so.
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

}  // namespace astrovane
