/*
 * Passes a handle from one UploadFile to another, leaving -1 in the one moved from; open,
 * metadata, seek and read each report failure without touching a file.
 */
#include "imports/upload_file.hpp"
namespace astrovane {
UploadFile::UploadFile(UploadFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
UploadFile& UploadFile::operator=(UploadFile&& other) noexcept { handle_ = other.handle_; other.handle_ = -1; return *this; }
UploadFile::~UploadFile() = default;
std::optional<UploadFile> UploadFile::open(const std::string&) { return std::nullopt; }
std::optional<UploadFile::Metadata> UploadFile::metadata() const { return std::nullopt; }
bool UploadFile::seek(std::uint64_t) { return false; }
std::optional<std::size_t> UploadFile::read(char*, std::size_t) { return std::nullopt; }
}  // namespace astrovane
