/*
 * Builds the data that service tests send and drives whole imports with it. SQL text or seeded
 * bytes go into a declaration with their size and digest, then through create, upload and
 * complete, and polling waits for the final record. Unexpected statuses are reported by non-fatal
 * checks, so a helper carries on after one. SmallFileSystem mounts a tmpfs over a scratch
 * directory and numbers its filler files, which lets a test use up the space and hand it back.
 */
#include "support/local_fixtures.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/process.hpp"

namespace astrovane::test {
namespace fs = std::filesystem;

std::vector<std::string> fast(std::vector<std::string> extra) {
  std::vector<std::string> args = {"--provision-seconds", "0", "--phase-seconds", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string sample_dump(int books) {
  std::ostringstream out;
  out << "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n"
         "CREATE TABLE authors(id INTEGER PRIMARY KEY, name TEXT NOT NULL);\n"
         "CREATE TABLE books(id INTEGER PRIMARY KEY, author_id INTEGER REFERENCES authors(id), "
         "title TEXT NOT NULL);\n"
         "CREATE TABLE audit(book_id INTEGER, note TEXT);\n"
         "CREATE TRIGGER books_audit AFTER INSERT ON books WHEN new.id % 100 = 0 BEGIN\n"
         "  INSERT INTO audit VALUES(new.id, 'hundred; noted');\n"
         "  INSERT INTO audit VALUES(new.id, 'twice');\nEND;\n"
         "INSERT INTO authors VALUES(1,'Ada; Lovelace');\n"
         "INSERT INTO authors VALUES(2,'O''Brien');\n";
  // The trigger already exists when these rows go in, so it fires during the load: 250 books hit
  // ids 100 and 200 and leave four audit rows. Odd ids belong to author 2, even ids to author 1.
  for (int i = 1; i <= books; ++i) {
    out << "INSERT INTO books VALUES(" << i << "," << (i % 2 + 1) << ",'Volume " << i
        << " of the collected works');\n";
  }
  out << "COMMIT;\n";
  return out.str();
}

Json import_body(const std::string& name, const std::string& data, const std::string& filename,
                 const std::string& format, const std::string& engine) {
  // Size and digest come from `data` itself, so a test that wants a false declaration changes the
  // returned body.
  return {{"name", name},
          {"region_id", "local-1"},
          {"engine", engine},
          {"format", format},
          {"source_filename", filename},
          {"expected_bytes", data.size()},
          {"sha256", sha256_of(data)}};
}

std::string key(const std::string& suffix) {
  // The same suffix gives the same key, so requests meant to be distinct need distinct suffixes;
  // hence the create-, complete- and done- prefixes used here.
  return "test-key-000000-" + suffix;
}

std::string sqlite(const std::string& path, const std::string& sql) {
  auto result = run_process("/usr/bin/sqlite3", {path, sql});
  std::string out = result.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty text.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool is_final(const Json& record) {
  // A record without a status counts as ended. wait_for() applies this only to a 200 answer, so an
  // error body does not end the wait.
  const std::string status = record.value("status", "");
  return status != "uploading" && status != "verifying";
}

Json import_whole(LocalApi& api, const std::string& name, const std::string& data,
                  const Json& body) {
  Answer created = api.post("/imports", body, key("create-" + name));
  EXPECT_EQ(created.status, 201) << created.body.dump();
  const std::string id = created.body.value("id", "");
  // upload() stops at the first refused chunk and returns that answer, so one check covers all the
  // chunks.
  EXPECT_EQ(api.upload(id, data, 1 << 20).status, 200);
  EXPECT_EQ(
      api.post("/imports/" + id + "/complete", Json::object(), key("complete-" + name)).status,
      200);
  return api.wait_for("/imports/" + id, is_final).body;
}

Json import_whole(LocalApi& api, const std::string& name, const std::string& data) {
  return import_whole(api, name, data, import_body(name, data));
}

std::string new_database(LocalApi& api, const std::string& name) {
  Answer created = api.post(
      "/databases", {{"name", name}, {"region_id", "local-1"}, {"engine", "libsql"}}, key(name));
  EXPECT_EQ(created.status, 202) << created.body.dump();
  const std::string id = created.body.value("id", "");
  // The 202 only says that the work was accepted, so the id is handed out after polling for
  // "active".
  api.wait_for("/databases/" + id,
               [](const Json& db) { return db.value("status", "") == "active"; });
  return id;
}

std::string head(const LocalService& service, const std::string& request_line,
                 const std::string& fields, bool token) {
  // The service's base goes in right after the method: "GET /imports" splits into "GET " and
  // "/imports". The line therefore needs exactly that one space.
  const auto space = request_line.find(' ');
  std::string text = request_line.substr(0, space + 1) + service.base() +
                     request_line.substr(space + 1) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (token) text += std::string("Authorization: Bearer ") + kLocalToken + "\r\n";
  return text + fields + "\r\n";
}

std::string chunked(const std::string& data) {
  std::ostringstream out;
  // The size is in hexadecimal, so 26 bytes start with "1a". Empty `data` gives "0" and a blank
  // line, which ends a chunked body.
  out << std::hex << data.size() << "\r\n" << data << "\r\n";
  return out.str();
}

std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same everywhere. The top byte
    // is used because the low bits of such a generator repeat after short periods.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::string kept_package(std::size_t size, std::uint32_t seed) {
  const std::string header = R"({"engine":"libsql"})";
  // The 12 bytes are the magic (8) and the header length (4). With the 19-byte header, a size of
  // 100 leaves 69 body bytes; a size below 31 would wrap around.
  return package(header, pattern(size - 12 - header.size(), seed));
}

Json package_body(const std::string& name, const std::string& data) {
  return import_body(name, data, name + ".kvd", "astrovane-package");
}

std::uintmax_t staged_size(const std::string& data_dir, const std::string& id) {
  std::error_code missing;
  // The error-code overload does not throw for a missing file.
  const auto size = fs::file_size(data_dir + "/uploads/" + id + ".part", missing);
  return missing ? 0 : size;
}

bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is tested before the clock, so it runs at least once and success at the first
  // try costs no sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string chunk_fields(std::uint64_t offset, std::size_t bytes, const std::string& sha) {
  // The values are sent as given, so a test can declare a length or digest that its bytes do not
  // have.
  return "X-Astrovane-Upload-Offset: " + std::to_string(offset) +
         "\r\nX-Astrovane-Chunk-Bytes: " + std::to_string(bytes) +
         "\r\nX-Astrovane-Chunk-Sha256: " + sha + "\r\n";
}

Json complete(LocalApi& api, const std::string& id, const std::string& name) {
  EXPECT_EQ(api.post("/imports/" + id + "/complete", Json::object(), key("done-" + name)).status,
            200);
  return api.wait_for("/imports/" + id, is_final).body;
}

SmallFileSystem::SmallFileSystem(const std::string& size) {
  const std::string options = "size=" + size + ",mode=0700";
  // Without a scratch directory no mount is tried; either failure shows as ok() being false.
  mounted_ = !dir_.path().empty() && mount("tmpfs", dir_.path().c_str(), "tmpfs",
                                           MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  // Detaching works even while a file in it is still open. dir_ is destroyed after this body, so
  // the directory is removed once nothing is mounted on it.
  if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
}

bool SmallFileSystem::fill(std::uint64_t leave) {
  struct statvfs stats {};
  if (statvfs(dir_.path().c_str(), &stats) != 0) return false;
  // Available blocks are counted in units of f_frsize: 256 blocks of 4096 bytes are 1048576 free
  // bytes, and leaving 65536 makes a filler of 983040.
  const std::uint64_t free = std::uint64_t{stats.f_bavail} * stats.f_frsize;
  if (free <= leave) return true;
  const fs::path filler = dir_.path() / ("filler-" + std::to_string(fillers_++));
  const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // fallocate() reserves the blocks at once; merely setting the length would leave a sparse file
  // that takes no space.
  const bool filled = fallocate(fd, 0, 0, static_cast<off_t>(free - leave)) == 0;
  close(fd);
  return filled;
}

bool SmallFileSystem::give_back(std::uint64_t bytes) {
  if (fillers_ == 0) return false;
  // Only the newest filler shrinks: after two fills that is filler-1. A request for more than its
  // size is refused.
  const fs::path filler = dir_.path() / ("filler-" + std::to_string(fillers_ - 1));
  std::error_code ec;
  const auto size = fs::file_size(filler, ec);
  if (ec || size < bytes) return false;
  fs::resize_file(filler, size - bytes, ec);
  return !ec;
}

void SmallFileSystem::free_space() {
  for (int i = 0; i < fillers_; ++i) {
    std::error_code ignored;
    fs::remove(dir_.path() / ("filler-" + std::to_string(i)), ignored);
  }
  // Numbering restarts at 0, which O_EXCL in fill() allows only because the old files are gone.
  fillers_ = 0;
}

}  // namespace astrovane::test
