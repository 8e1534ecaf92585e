#include "commands/import_source.hpp"

#include <array>
#include <memory>
#include <string_view>

#include "core/package_header.hpp"
#include "core/sha256.hpp"
#include "core/try.hpp"
#include "core/upload_format.hpp"
#include "core/validators.hpp"

namespace astrovane {
namespace {

constexpr const char* kBadFilename = "Use a .sql or .kvd file with a bounded UTF-8 filename";
constexpr const char* kBadExtension =
    "Only .sql dumps and .kvd packages are supported; raw .db files are not accepted";
constexpr const char* kCannotOpen = "Could not open the selected upload file";
constexpr const char* kCannotInspect = "Could not inspect the upload file";
constexpr const char* kBadKind = "Choose a non-empty regular file within the server upload limit";
constexpr const char* kTruncatedPackage = "Truncated Astrovane package";
constexpr const char* kBadMagic = "An Astrovane .kvd package is required";
constexpr const char* kBadHeaderLength = "Invalid Astrovane package header length";
constexpr const char* kTruncatedHeader = "Truncated Astrovane package header";
constexpr const char* kBadHeader = "Invalid Astrovane package header";
constexpr const char* kBadEngine = "Unsupported package engine";
constexpr const char* kEngineMismatch =
    "Selected engine does not match the file format or package engine";
constexpr const char* kNotSeekable = "Upload file is not seekable";
constexpr const char* kChecksumRead = "Could not checksum the upload file";
constexpr const char* kChangedWhileHashing =
    "Upload file changed while checksumming; create a consistent export";

constexpr std::size_t kMaxFilenameBytes = 255;
constexpr std::size_t kHashBufferBytes = 256 * 1024;

// The failure of the upload source for what is wrong with a package's head.
Failure package_failure(PackageFault fault) {
  switch (fault) {
    case PackageFault::truncated: return Failure(Code::Argument, kTruncatedPackage);
    case PackageFault::magic: return Failure(Code::Argument, kBadMagic);
    case PackageFault::header_length: return Failure(Code::Argument, kBadHeaderLength);
    case PackageFault::header_truncated: return Failure(Code::Argument, kTruncatedHeader);
    case PackageFault::header_json: return Failure(Code::Argument, kBadHeader);
    case PackageFault::engine: return Failure(Code::Argument, kBadEngine);
  }
  return Failure(Code::Argument, kBadHeader);
}

// Reads the package's magic, header length and JSON header from the current
// position and returns the engine the header names. A read that fails counts
// as one that came short.
Result<Engine> declared_engine(UploadFile& file) {
  std::array<char, kPackagePrefixBytes> prefix{};
  const auto got = file.read(prefix.data(), prefix.size());
  const auto length = package_header_length(
      std::string_view(prefix.data(), got ? static_cast<std::size_t>(*got) : 0));
  if (!length) return fail(package_failure(length.error()));

  std::string header(*length, '\0');
  const auto read = file.read(header.data(), header.size());
  header.resize(read ? static_cast<std::size_t>(*read) : 0);
  const auto engine = package_engine(header, *length);
  if (!engine) return fail(package_failure(engine.error()));
  return *engine;
}

}  // namespace

Result<std::string> checksum(UploadFile& file, std::uint64_t expected_bytes) {
  // One buffer for the whole file, however large: the file is never held.
  const auto buffer = std::make_unique<char[]>(kHashBufferBytes);
  Sha256 digest;
  std::uint64_t total = 0;
  for (;;) {
    const auto got = file.read(buffer.get(), kHashBufferBytes);
    if (!got) return fail(Code::Argument, kChecksumRead);
    total += *got;
    if (total > expected_bytes) return fail(Code::Argument, kChangedWhileHashing);
    digest.update(buffer.get(), *got);
    // read() fills the buffer unless it met the end of the file.
    if (*got < kHashBufferBytes) break;
  }
  if (total != expected_bytes) return fail(Code::Argument, kChangedWhileHashing);
  std::string hex = digest.hex();
  if (hex.empty()) return fail(Code::Argument, kChecksumRead);
  return hex;
}

Result<Source> source(const std::string& path, std::optional<Engine> selected) {
  // File name: the final component, valid UTF-8, bounded text.
  const auto name = final_component(path);
  if (!name || !is_utf8(*name)) return fail(Code::Argument, kBadFilename);
  TRY(text(*name, kMaxFilenameBytes));

  // Format, by extension alone.
  const char* format = upload_format_of(*name);
  if (format == nullptr) return fail(Code::Argument, kBadExtension);

  // Kind and size, judged on the opened file rather than on the path.
  auto file = UploadFile::open(path);
  if (!file) return fail(Code::Argument, kCannotOpen);
  const auto metadata = file->metadata();
  if (!metadata) return fail(Code::Argument, kCannotInspect);
  if (!metadata->regular || metadata->size == 0 || metadata->size > kMaxUploadBytes) {
    return fail(Code::Argument, kBadKind);
  }

  // Engine: a dump is always libsql; a package names its engine in its header.
  const char* engine = engine_name(Engine::Libsql);
  if (std::string_view(format) == kPackageFormat) {
    TRY_ASSIGN(const Engine declared, declared_engine(*file));
    engine = engine_name(declared);
  }
  if (selected && engine_name(*selected) != std::string_view(engine)) {
    return fail(Code::Argument, kEngineMismatch);
  }

  // Digest of the whole file, header included, from byte 0.
  if (!file->seek(0)) return fail(Code::Argument, kNotSeekable);
  TRY_ASSIGN(std::string digest, checksum(*file, metadata->size));

  Source result;
  result.sha256 = std::move(digest);
  result.source_filename = std::string(*name);
  result.format = format;
  result.engine = engine;
  result.file = std::move(*file);
  result.expected_bytes = metadata->size;
  return result;
}

}  // namespace astrovane
