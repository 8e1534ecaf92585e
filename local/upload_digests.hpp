#pragma once

// The running SHA-256 of each import's committed bytes, fed chunk by chunk as
// they are committed, so that completing a large upload need not read the
// staging file again. It lives in memory only: after a restart, or after any
// chunk that does not continue it, completion reads the file instead.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.hpp"
#include "crypto.hpp"

namespace astrovane::local {

class UploadDigests {
 public:
  /// Records that `data` was committed at `offset` of `import`'s upload.
  void append(const Uuid& import, std::uint64_t offset, std::string_view data);
  /// The digest of the first `size` bytes if every one of them went through
  /// append, and forgets the import either way.
  std::optional<std::string> finish(const Uuid& import, std::uint64_t size);
  void forget(const Uuid& import);

 private:
  struct Running {
    std::uint64_t size = 0;
    std::unique_ptr<Sha256Stream> digest;
  };
  std::map<std::string, Running> running_;
};

}  // namespace astrovane::local
