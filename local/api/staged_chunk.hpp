#pragma once

// One upload chunk between its connection and its import's staging file.
//
// The import's state and the chunk's offset and length are checked on the
// request's head (stage_chunk), before a byte of the body is read. The bytes
// are then hashed and written at their place in the staging file as they
// arrive, through a small pipeline: the event thread copies each piece of the
// body into a ring (never the whole of a large chunk) and goes back to its
// sockets; on helper threads one step hashes what the ring holds and another
// writes it to the staging file, each in order and both at once, so that each
// keeps pace with the transfer on its own. The file starts writing its pages
// back while the chunk arrives and is synced right after the last of them, so
// that little is left to do when the last byte is in. A byte leaves the ring
// once it is both hashed and written; while the ring is full the connection
// is not read (BodySink::room), and the peer waits on its socket. Rings are
// few and small, so that all uploads together hold a bounded amount of
// memory; a chunk that finds every ring taken is hashed and written on the
// event thread instead.
//
// The committed offset moves only once the chunk's bytes are synced and its
// digest checked, and the chunk is acknowledged only after that, so a
// committed offset always has its bytes on disk (the catalogue may fall
// behind the staging file after a power loss, never run ahead of it). A chunk
// that fails once bytes went to the file (a full disk, a storage error, a
// length or checksum mismatch, a connection that ends mid-body) cuts the file
// back to the committed offset, so no refused bytes keep disk space. The
// catalogue lock is held only for the import's row, never across a sync or
// hashing.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/service.hpp"
#include "core/sha256.hpp"
#include "http/transport.hpp"
#include "state/fd.hpp"

namespace astrovane::local {

class StagedChunk final : public BodySink, public std::enable_shared_from_this<StagedChunk> {
 public:
  /// A chunk of `length` bytes at the committed offset of `import`, as its
  /// head found the import.
  StagedChunk(Service& service, ImportRow import, std::uint64_t length, std::string sha256, Fd fd,
              std::unique_ptr<RecordHolds::Hold> claim, Defer defer);
  ~StagedChunk() override;
  StagedChunk(const StagedChunk&) = delete;
  StagedChunk& operator=(const StagedChunk&) = delete;

  std::uint64_t length() const { return length_; }
  std::size_t room() override;
  void set_resume(std::function<void()> resume) override;
  /// Takes the next piece for hashing and writing at its place in the staging
  /// file; false when the file could not take it.
  bool write(std::string_view piece) override;
  /// Calls `go` once every byte taken is hashed and written (and the last of
  /// them synced): on the helper thread of the step that finished last, or
  /// at once when none is under way.
  void when_settled(std::function<void()> go) override;
  /// Waits until every byte taken is hashed and written, checks the chunk's
  /// length and digest, syncs its bytes and moves the committed offset; the
  /// import's record, or the refusal. Waits on the disk. Either way the
  /// import's claim is let go before it returns, a refused chunk's bytes cut
  /// back first.
  Outcome<Reply> commit();

 private:
  // commit() but for letting go of the claim.
  Outcome<Reply> check_and_commit();
  // Writes `size` bytes at `at` of the chunk, whole; false with the file cut
  // back when the file could not take them.
  bool write_at(const char* data, std::size_t size, std::uint64_t at);
  // Starts writing back what was written since the last start, up to
  // `written` bytes of the chunk, once enough has gathered or the chunk is
  // whole.
  void start_write_back(std::uint64_t written);
  // The helper-thread steps of a chunk with a ring: each hashes (or writes)
  // what the ring holds, in order, until it has caught up.
  void hash_taken();
  void write_taken();
  // Whether the connection waits for ring space that is now free; mutex_ held.
  bool room_came_back() const;
  // Reads the connection again when room_came_back(); `lock` holds mutex_,
  // and is let go meanwhile.
  void resume_if_room(std::unique_lock<std::mutex>& lock);
  // At the end of a step: calls what waits for the chunk to settle, once no
  // step is under way; `lock` holds mutex_, and is let go for it.
  void settle_if_done(std::unique_lock<std::mutex>& lock);
  // Cuts the staging file back to the committed offset (once).
  void discard();

  Service& service_;
  ImportRow import_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::string sha256_;
  Fd fd_;
  std::unique_ptr<RecordHolds::Hold> claim_;  // the import's, until the chunk is done
  Defer defer_;
  Sha256 digest_;
  std::unique_ptr<char[]> ring_;  // none: hashed and written on the event thread
  std::size_t ring_bytes_ = 0;
  std::function<void()> resume_;

  std::mutex mutex_;  // guards what follows while a ring is in use
  std::condition_variable settled_;
  std::uint64_t taken_ = 0;     // bytes given by write()
  std::uint64_t hashed_ = 0;    // of them, hashed
  std::uint64_t written_ = 0;   // of them, written to the staging file
  bool hashing_ = false;        // a hashing step is queued or running
  bool writing_ = false;        // a writing step is queued or running
  bool failed_ = false;         // a write failed; the file was cut back
  bool resume_wanted_ = false;  // room() found too little free
  // What when_settled was given while a step was under way.
  std::function<void()> settled_go_;

  const bool on_device_;            // false on a file system kept in memory only
  std::uint64_t written_back_ = 0;  // bytes whose write-back has been started
  bool committed_ = false;
  bool discarded_ = false;
};

}  // namespace astrovane::local
