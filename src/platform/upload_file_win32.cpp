#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <limits>

#include "platform/upload_file.hpp"
#include "platform/wtf8.hpp"

namespace astrovane {
namespace {

HANDLE as_handle(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// The path arrives as converted from the UTF-16 command line, unpaired
// surrogates included; the file system gets back exactly that UTF-16.
std::optional<std::wstring> widen(const std::string& text) {
  const std::optional<std::u16string> wide = utf16_from_wtf8(text);
  if (!wide) return std::nullopt;
  return std::wstring(wide->begin(), wide->end());
}

}  // namespace

std::optional<std::string_view> final_component(std::string_view path) {
  // A drive prefix ("C:") is not part of any component.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  while (!path.empty()) {
    std::size_t start = path.size();
    while (start > 0 && !is_separator(path[start - 1])) --start;
    const std::string_view last = path.substr(start);
    path = path.substr(0, start == 0 ? 0 : start - 1);
    if (last.empty() || last == ".") continue;
    if (last == "..") return std::nullopt;
    return last;
  }
  return std::nullopt;
}

UploadFile::UploadFile(UploadFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

UploadFile& UploadFile::operator=(UploadFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) CloseHandle(as_handle(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

UploadFile::~UploadFile() {
  if (handle_ != -1) CloseHandle(as_handle(handle_));
}

std::optional<UploadFile> UploadFile::open(const std::string& path) {
  const auto wide = widen(path);
  if (!wide || wide->empty()) return std::nullopt;
  // Others may read the file meanwhile, but not change it: writers and
  // deleters are refused while the import holds it. Backup semantics let a
  // directory open too, so that it is refused for its kind, as on POSIX,
  // rather than as a file that cannot be opened.
  const HANDLE handle =
      CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  UploadFile file;
  file.handle_ = reinterpret_cast<intptr_t>(handle);
  return file;
}

std::optional<UploadFile::Metadata> UploadFile::metadata() const {
  if (handle_ == -1) return std::nullopt;
  const HANDLE handle = as_handle(handle_);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    // Pipes and character devices have no such information: not regular.
    if (GetFileType(handle) != FILE_TYPE_UNKNOWN) return Metadata{};
    return std::nullopt;
  }
  Metadata metadata;
  metadata.regular = GetFileType(handle) == FILE_TYPE_DISK &&
                     (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  metadata.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return metadata;
}

bool UploadFile::seek(std::uint64_t offset) {
  if (handle_ == -1 || offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) {
    return false;
  }
  LARGE_INTEGER target;
  target.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(as_handle(handle_), target, nullptr, FILE_BEGIN) != 0;
}

std::optional<std::size_t> UploadFile::read(char* buffer, std::size_t size) {
  if (handle_ == -1) return std::nullopt;
  std::size_t total = 0;
  while (total < size) {
    const std::size_t want = size - total;
    const DWORD ask = want > 0x40000000u ? 0x40000000u : static_cast<DWORD>(want);
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_), buffer + total, ask, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    total += got;
  }
  return total;
}

}  // namespace astrovane
