#include "commands/import_source.hpp"

#include <array>
#include <memory>
#include <string_view>

#include "core/json.hpp"
#include "core/sha256.hpp"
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
constexpr std::size_t kMaxHeaderBytes = 8192;
constexpr std::size_t kHashBufferBytes = 256 * 1024;
constexpr std::array<char, 8> kPackageMagic{'K', 'V', 'D', 'X', '1', '\0', '\0', '\0'};

constexpr const char* kSqlDump = "sql-dump";
constexpr const char* kPackage = "astrovane-package";

// The text after the last dot; a name without a dot, or a leading dot as its
// only dot, has no extension. ASCII letters are lowered, other bytes kept.
std::optional<std::string> extension(std::string_view name) {
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string lowered(name.substr(dot + 1));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

bool only_json_space(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Reads the package's magic, header length and JSON header from the current
// position and returns the engine the header names.
Result<const char*> package_engine(UploadFile& file) {
  std::array<char, 12> prefix{};
  const auto got = file.read(prefix.data(), prefix.size());
  if (!got || *got != prefix.size()) return fail(Code::Argument, kTruncatedPackage);
  if (!std::equal(kPackageMagic.begin(), kPackageMagic.end(), prefix.begin())) {
    return fail(Code::Argument, kBadMagic);
  }
  std::uint32_t length = 0;
  for (std::size_t i = 8; i < 12; ++i) {
    length = (length << 8) | static_cast<unsigned char>(prefix[i]);
  }
  if (length == 0 || length > kMaxHeaderBytes) return fail(Code::Argument, kBadHeaderLength);

  std::string header(length, '\0');
  const auto read = file.read(header.data(), header.size());
  if (!read || *read != header.size()) return fail(Code::Argument, kTruncatedHeader);

  const Json value = parse_json(header);
  // parse_json answers null for text it refuses; a header that really is the
  // literal null is valid JSON, just not a supported header.
  if (value.is_null()) {
    const auto start = header.find_first_not_of(" \t\r\n");
    const bool literal_null = start != std::string::npos &&
                              std::string_view(header).substr(start, 4) == "null" &&
                              only_json_space(std::string_view(header).substr(start + 4));
    if (!literal_null) return fail(Code::Argument, kBadHeader);
  }
  const Json* engine = member(value, "engine");
  if (engine == nullptr || !engine->is_string()) return fail(Code::Argument, kBadEngine);
  const auto& name = engine->get_ref<const std::string&>();
  if (name == engine_name(Engine::Libsql)) return engine_name(Engine::Libsql);
  if (name == engine_name(Engine::ZaridIviz)) return engine_name(Engine::ZaridIviz);
  return fail(Code::Argument, kBadEngine);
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
  if (auto checked = text(*name, kMaxFilenameBytes); !checked) return fail(checked.error());

  // Format, by extension alone.
  const auto ext = extension(*name);
  const char* format = nullptr;
  if (ext == "sql") {
    format = kSqlDump;
  } else if (ext == "kvd") {
    format = kPackage;
  } else {
    return fail(Code::Argument, kBadExtension);
  }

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
  if (format == kPackage) {
    auto declared = package_engine(*file);
    if (!declared) return fail(declared.error());
    engine = *declared;
  }
  if (selected && engine_name(*selected) != std::string_view(engine)) {
    return fail(Code::Argument, kEngineMismatch);
  }

  // Digest of the whole file, header included, from byte 0.
  if (!file->seek(0)) return fail(Code::Argument, kNotSeekable);
  auto digest = checksum(*file, metadata->size);
  if (!digest) return fail(digest.error());

  Source result;
  result.sha256 = std::move(*digest);
  result.source_filename = std::string(*name);
  result.format = format;
  result.engine = engine;
  result.file = std::move(*file);
  result.expected_bytes = metadata->size;
  return result;
}

}  // namespace astrovane
