/*
 * Keeps one hash stream per import, keyed by the id's text; append advances it only with gapless
 * data, and finish or forget drops it.
 */
#include "upload_digests.hpp"

namespace astrovane::local {

void UploadDigests::append(const Uuid& import, std::uint64_t offset, std::string_view data) {
  const std::string id = import.str();
  auto it = running_.find(id);
  if (offset == 0) {
    Running fresh;
    fresh.digest = std::make_unique<Sha256Stream>();
    it = running_.insert_or_assign(id, std::move(fresh)).first;
  } else if (it == running_.end() || it->second.size != offset) {
    // Hashed bytes cannot be taken back: with 8192 bytes hashed, a chunk at 4096 or 12288 drops
    // the entry, and later chunks are ignored until one at offset 0.
    if (it != running_.end()) running_.erase(it);
    return;
  }
  it->second.digest->update(data.data(), data.size());
  it->second.size += data.size();
}

std::optional<std::string> UploadDigests::finish(const Uuid& import, std::uint64_t size) {
  const auto it = running_.find(import.str());
  if (it == running_.end()) return std::nullopt;
  std::optional<std::string> hex;
  if (it->second.size == size && it->second.digest->ok()) hex = it->second.digest->hex();
  running_.erase(it);
  if (hex && hex->empty()) return std::nullopt;
  return hex;
}

void UploadDigests::forget(const Uuid& import) {
  running_.erase(import.str());
}

}  // namespace astrovane::local
