// The chunk's pipeline (staged_chunk.hpp) and its commit.
//
// commit() runs once both steps have caught up with the last piece: on the
// helper thread of the step that finished last, right after it, so that the
// chunk's tail is hashed, written, synced, committed and handed to the
// connection without another thread being woken in between (when_settled),
// or on a helper thread of its own when no step was under way by then. It
// still waits for the steps should one be under way; that wait always ends,
// since a step waits on nothing but the disk.

#include "api/staged_chunk.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "api/records.hpp"
#include "core/try.hpp"
#include "state/sync.hpp"

namespace astrovane::local {
namespace {
namespace fs = std::filesystem;

// The bytes of one chunk that may be between its connection and its staging
// file, and how many chunks may have such a ring at once.
constexpr std::size_t kRingBytes = 2 << 20;
constexpr int kRings = 8;
std::atomic<int> rings_taken{0};
// A hashing or writing step takes at most this much at a time, so that ring
// space comes back as the step goes.
constexpr std::size_t kStepBytes = 256 * 1024;
// The bytes that wait in the ring before its steps are started.
constexpr std::size_t kStartBytes = 64 * 1024;
// A connection stopped on a full ring is read again once this much is free
// (or all that is left of its chunk).
constexpr std::size_t kResumeRoom = 256 * 1024;
// How many bytes of a chunk are written before their write-back is started.
constexpr std::uint64_t kWriteBackBytes = 256 * 1024;

// Whether the file's pages live in memory only (tmpfs, ramfs): there is no
// device to write them back to or to leave the cache for, so starting their
// write-back or dropping them would only cost a helper thread's wake-up, for
// every piece on the writing step's way.
bool in_memory_only(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

}  // namespace

StagedChunk::StagedChunk(Service& service, ImportRow import, std::uint64_t length,
                         std::string sha256, Fd fd, std::unique_ptr<RecordHolds::Hold> claim,
                         Defer defer)
    : service_(service),
      import_(std::move(import)),
      offset_(static_cast<std::uint64_t>(import_.received_bytes)),
      length_(length),
      sha256_(std::move(sha256)),
      fd_(std::move(fd)),
      claim_(std::move(claim)),
      defer_(std::move(defer)),
      on_device_(!in_memory_only(fd_.get())) {
  if (rings_taken.fetch_add(1) < kRings) {
    ring_bytes_ = static_cast<std::size_t>(std::min<std::uint64_t>(kRingBytes, length_));
    ring_ = std::make_unique_for_overwrite<char[]>(ring_bytes_);
  } else {
    rings_taken.fetch_sub(1);
  }
}

StagedChunk::~StagedChunk() {
  // Nothing else holds the chunk, so no step is writing; the claim, let go
  // after this, keeps the next chunk off the file until it is cut back.
  if (!committed_) discard();
  if (ring_) rings_taken.fetch_sub(1);
}

void StagedChunk::discard() {
  if (discarded_) return;
  discarded_ = true;
  // The file held the committed offset's bytes before this chunk, and the
  // chunk writes only past them; a file that is shorter is never lengthened.
  struct stat file {};
  if (::fstat(fd_.get(), &file) != 0 || file.st_size <= static_cast<off_t>(offset_)) return;
  while (::ftruncate(fd_.get(), static_cast<off_t>(offset_)) != 0 && errno == EINTR) {
  }
}

bool StagedChunk::write_at(const char* data, std::size_t size, std::uint64_t at) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pwrite(fd_.get(), data + done, size - done, static_cast<off_t>(offset_ + at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      discard();
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void StagedChunk::start_write_back(std::uint64_t written) {
  if (!on_device_) return;
  if (written - written_back_ < kWriteBackBytes && written != length_) return;
  const off_t from = static_cast<off_t>(offset_ + written_back_);
  const off_t span = static_cast<off_t>(written - written_back_);
  written_back_ = written;
  // Starting write-back can wait for the device: neither on the event thread
  // nor in the way of the next write.
  defer_([self = shared_from_this(), from, span] {
    ::sync_file_range(self->fd_.get(), from, span, SYNC_FILE_RANGE_WRITE);
  });
}

std::size_t StagedChunk::room() {
  if (!ring_) return kUnbounded;
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed chunk takes the next piece only to refuse it; a whole one takes
  // no more body at all.
  if (failed_ || taken_ == length_) return kUnbounded;
  const std::size_t free =
      ring_bytes_ - static_cast<std::size_t>(taken_ - std::min(hashed_, written_));
  if (free >= std::min<std::uint64_t>(kResumeRoom, length_ - taken_)) return free;
  resume_wanted_ = true;
  return 0;
}

void StagedChunk::set_resume(std::function<void()> resume) {
  resume_ = std::move(resume);
}

bool StagedChunk::room_came_back() const {
  if (!resume_wanted_) return false;
  if (failed_) return true;
  const std::size_t free =
      ring_bytes_ - static_cast<std::size_t>(taken_ - std::min(hashed_, written_));
  return free >= std::min<std::uint64_t>(kResumeRoom, length_ - taken_);
}

bool StagedChunk::write(std::string_view piece) {
  // The transport bounds the body by the chunk's length; the staging file
  // never takes a byte beyond it, whatever happens there.
  if (piece.size() > length_ - taken_) return false;
  if (!ring_) {
    digest_.update(piece.data(), piece.size());
    if (!write_at(piece.data(), piece.size(), taken_)) return false;
    taken_ += piece.size();
    start_write_back(taken_);
    return true;
  }

  std::unique_lock<std::mutex> lock(mutex_);
  if (failed_) return false;
  const std::uint64_t at = taken_;
  if (piece.size() > ring_bytes_ - (at - std::min(hashed_, written_))) return false;
  lock.unlock();
  // The free part of the ring, which no step reads.
  const std::size_t start = static_cast<std::size_t>(at % ring_bytes_);
  const std::size_t first = std::min(piece.size(), ring_bytes_ - start);
  std::memcpy(ring_.get() + start, piece.data(), first);
  std::memcpy(ring_.get(), piece.data() + first, piece.size() - first);
  lock.lock();
  taken_ += piece.size();
  // A step is started once there is a step's worth for it (or the chunk is
  // whole), so that it does not catch up with the first few bytes, stop, and
  // have to be started again.
  const bool due = taken_ == length_ || taken_ - std::min(hashed_, written_) >= kStartBytes;
  const bool hash = due && !hashing_;
  const bool write = due && !writing_;
  hashing_ = hashing_ || hash;
  writing_ = writing_ || write;
  lock.unlock();
  if (hash) defer_([self = shared_from_this()] { self->hash_taken(); });
  if (write) defer_([self = shared_from_this()] { self->write_taken(); });
  return true;
}

void StagedChunk::resume_if_room(std::unique_lock<std::mutex>& lock) {
  if (!room_came_back()) return;
  resume_wanted_ = false;
  lock.unlock();
  resume_();
  lock.lock();
}

void StagedChunk::hash_taken() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (hashed_ < taken_ && !failed_) {
    const std::size_t start = static_cast<std::size_t>(hashed_ % ring_bytes_);
    const std::size_t size = static_cast<std::size_t>(
        std::min<std::uint64_t>({taken_ - hashed_, kStepBytes, ring_bytes_ - start}));
    lock.unlock();
    digest_.update(ring_.get() + start, size);
    lock.lock();
    hashed_ += size;
    resume_if_room(lock);
  }
  hashing_ = false;
  settled_.notify_all();
  settle_if_done(lock);
}

void StagedChunk::write_taken() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (written_ < taken_ && !failed_) {
    const std::size_t start = static_cast<std::size_t>(written_ % ring_bytes_);
    const std::size_t size = static_cast<std::size_t>(
        std::min<std::uint64_t>({taken_ - written_, kStepBytes, ring_bytes_ - start}));
    const std::uint64_t at = written_;
    lock.unlock();
    // The file is cut back before the failure shows, so that a refusal never
    // reaches the peer while the refused bytes still hold space.
    bool wrote = write_at(ring_.get() + start, size, at);
    if (wrote && at + size < length_) {
      start_write_back(at + size);
    } else if (wrote) {
      // The last bytes: the sync runs while the digest is being finished.
      if (!sync_data(fd_.get())) stop_for_failed_sync("a staged upload");
    }
    lock.lock();
    if (wrote) {
      written_ += size;
    } else {
      failed_ = true;
    }
    resume_if_room(lock);
  }
  writing_ = false;
  settled_.notify_all();
  settle_if_done(lock);
}

void StagedChunk::settle_if_done(std::unique_lock<std::mutex>& lock) {
  if (hashing_ || writing_ || !settled_go_) return;
  auto go = std::move(settled_go_);
  settled_go_ = nullptr;
  lock.unlock();
  go();
}

void StagedChunk::when_settled(std::function<void()> go) {
  if (ring_) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hashing_ || writing_) {
      settled_go_ = std::move(go);
      return;
    }
  }
  go();
}

Outcome<Reply> StagedChunk::commit() {
  Outcome<Reply> outcome = check_and_commit();
  // A refused chunk lets go of its import here, not when the last job that
  // holds the chunk ends (a step's or a write-back's, on another thread): its
  // refusal may reach the peer before that, and the peer's next chunk must
  // find the import free and the refused bytes gone.
  if (!committed_) {
    discard();
    claim_.reset();
  }
  return outcome;
}

Outcome<Reply> StagedChunk::check_and_commit() {
  // With a ring, the writing step synced the chunk's bytes after the last of them.
  const bool synced = ring_ != nullptr;
  if (ring_) {
    std::unique_lock<std::mutex> lock(mutex_);
    settled_.wait(lock, [this] { return !hashing_ && !writing_; });
    // The ring goes to the next chunk now, not after the sync.
    ring_.reset();
    rings_taken.fetch_sub(1);
    if (failed_) return storage_failure();
  }
  if (taken_ != length_) {
    discard();
    return refuse(400, "chunk_length_mismatch");
  }
  if (digest_.hex() != sha256_) {
    discard();
    return refuse(400, "chunk_checksum_mismatch");
  }
  // Before the first committed offset, the staging file's name is made
  // durable too.
  if (!synced && !sync_data(fd_.get())) stop_for_failed_sync("a staged upload");
  if (offset_ == 0 && !sync_directory(service_.dirs.staging_file(import_.id).parent_path())) {
    stop_for_failed_sync("the directory of the staged uploads");
  }

  // The import's record as the chunk's head found it, but for the offset: the
  // hold kept every other chunk off it since, and only a cancellation can
  // have changed it.
  Reply reply;
  {
    auto session = service_.catalogue.write();
    const auto now = now_ms();
    const auto advanced = session.advance_upload(import_.id, import_.received_bytes,
                                                 static_cast<std::int64_t>(offset_ + length_), now);
    if (!advanced) {
      discard();
      return tl::unexpected(advanced.error());
    }
    if (!*advanced) {
      // Cancelled meanwhile: its staging file is already gone.
      TRY_ASSIGN(const ImportRow row, find_import(session, import_.id));
      return refuse_state(409, "import_not_uploading", row);
    }
    committed_ = true;
    claim_.reset();
    import_.received_bytes = static_cast<std::int64_t>(offset_ + length_);
    import_.updated_at = now;
    reply = Reply::json(200, import_json(import_));
  }
  const std::uint64_t taken = ++service_.chunks_taken;
  reply.drop =
      service_.settings.drop_after_chunk != 0 && taken == service_.settings.drop_after_chunk;

  // Its pages leave the cache once they are on disk, so that gigabytes of
  // upload do not push everything else out of memory; after the answer, which
  // this need not hold up.
  if (on_device_) {
    defer_([self = shared_from_this()] {
      ::posix_fadvise(self->fd_.get(), static_cast<off_t>(self->offset_),
                      static_cast<off_t>(self->length_), POSIX_FADV_DONTNEED);
    });
  }
  return reply;
}

}  // namespace astrovane::local
