#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include "platform/upload_file_win32.hpp"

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

bool starts_with(const std::wstring& text, const wchar_t* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::optional<std::wstring> extended_length_path(const std::wstring& path) {
  // Taken as it is: in this form Windows neither normalises nor limits it.
  if (starts_with(path, L"\\\\?\\")) return path;
  const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::nullopt;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return std::nullopt;
  full.resize(length);
  if (starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\")) return full;
  if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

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
  const auto typed = widen(path);
  if (!typed || typed->empty()) return std::nullopt;
  // The extended-length form, so that a dump deep in a directory tree opens
  // on systems without long-path support too.
  const auto wide = extended_length_path(*typed);
  if (!wide) return std::nullopt;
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
