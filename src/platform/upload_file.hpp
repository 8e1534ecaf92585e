#pragma once

// The upload file as the platform gives it: opened for reading once, with its
// metadata, absolute seeks and exact reads. One body per platform.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace astrovane {

/// The final component of `path` under the platform's path rules: trailing
/// separators and "." components are passed over; a root, an empty path or one
/// ending in ".." has none.
std::optional<std::string_view> final_component(std::string_view path);

class UploadFile {
 public:
  UploadFile() = default;
  UploadFile(UploadFile&& other) noexcept;
  UploadFile& operator=(UploadFile&& other) noexcept;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  ~UploadFile();

  /// Opens `path` for reading; nothing when it cannot be opened.
  static std::optional<UploadFile> open(const std::string& path);

  struct Metadata {
    bool regular = false;
    std::uint64_t size = 0;
  };
  /// Metadata of the opened file; nothing when it cannot be read.
  std::optional<Metadata> metadata() const;

  /// Moves to absolute `offset`; false on failure.
  bool seek(std::uint64_t offset);

  /// Reads up to `size` bytes, retrying short reads until `size` bytes or end of
  /// file. Returns the count read, or nothing on a read error.
  std::optional<std::size_t> read(char* buffer, std::size_t size);

 private:
  intptr_t handle_ = -1;
};

}  // namespace astrovane
