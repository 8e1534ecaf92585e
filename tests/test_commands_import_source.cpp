/*
 * Checks the inspection an upload file goes through before an import: its name, extension, kind,
 * size, package header and engine, and the SHA-256 of its content. Most tests write a file into a
 * temporary directory, pass its path to source and compare the resulting facts or the exact
 * refusal message. The order of the checks matters, because a case can expect a later message only
 * if the earlier checks let the file through. The last test calls UploadFile::open and checksum
 * directly, so that it can change the file between taking its size and hashing it.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <string>
#include <vector>

#include "commands/import_source.hpp"
#include "core/sha256.hpp"
#include "support/import_files.hpp"

namespace astrovane {
namespace {

using test::package;
using test::TempDir;

// The refusals of source share Code::Argument, so only the exact text shows which check stopped a
// file.
constexpr const char* kBadExtension =
    "Only .sql dumps and .kvd packages are supported; raw .db files are not accepted";
constexpr const char* kTextRule = "Use a non-empty bounded value without control characters";
constexpr const char* kBadFilename = "Use a .sql or .kvd file with a bounded UTF-8 filename";
constexpr const char* kBadKind = "Choose a non-empty regular file within the server upload limit";
constexpr const char* kBadMagic = "An Astrovane .kvd package is required";
constexpr const char* kBadLength = "Invalid Astrovane package header length";
constexpr const char* kBadHeader = "Invalid Astrovane package header";
constexpr const char* kBadEngine = "Unsupported package engine";
constexpr const char* kMismatch =
    "Selected engine does not match the file format or package engine";
constexpr const char* kChanged =
    "Upload file changed while checksumming; create a consistent export";

const std::string kLibsqlHeader = R"({"engine":"libsql"})";

// The message of a refusal, or "" when the file was accepted.
std::string refusal(const std::string& path, std::optional<Engine> selected = std::nullopt) {
  const auto inspected = source(path, selected);
  if (inspected) return "";
  // Inspection is local work, so a refusal must neither hint at a change on the server nor name an
  // import.
  EXPECT_EQ(inspected.error().code, Code::Argument);
  EXPECT_FALSE(inspected.error().mutation_may_have_succeeded);
  EXPECT_FALSE(inspected.error().import_id);
  return inspected.error().message;
}

TEST(Sha256, KnownDigestsInLowercaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Feeding "abc" in two pieces must give the digest of the whole, because a large file is hashed
  // one buffer at a time.
  Sha256 split;
  split.update("a", 1);
  split.update("bc", 2);
  EXPECT_EQ(split.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Source, NamesAndExtensionsDecideTheFormat) {
  TempDir dir;
  const std::string kvd = package(kLibsqlHeader);
  struct Case {
    std::string name;
    std::string content;
    std::string message;  // "" when accepted
    std::string format;
  };
  // The last extension decides, in either case of letters, and it needs something before its dot.
  // So "..sql" passes with "." as its stem, ".sql" alone has no extension, and "x.sql.gz" is
  // judged as gz.
  const std::vector<Case> cases = {
      {"dump.sql", "select 1;", "", "sql-dump"},
      {"dump.SQL", "select 1;", "", "sql-dump"},
      {"Dump.Sql", "select 1;", "", "sql-dump"},
      {"x.KVD", kvd, "", "astrovane-package"},
      {"..sql", "select 1;", "", "sql-dump"},
      {std::string(251, 'n') + ".sql", "select 1;", "", "sql-dump"},  // 255 bytes
      {"x.db", "x", kBadExtension, ""},
      {"x.sqlite", "x", kBadExtension, ""},
      {"x.sql.gz", "x", kBadExtension, ""},
      {"x", "x", kBadExtension, ""},
      {"x.", "x", kBadExtension, ""},
      {".sql", "x", kBadExtension, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inspected = source(dir.write(c.name, c.content), std::nullopt);
    if (c.message.empty()) {
      ASSERT_TRUE(inspected) << inspected.error().message;
      EXPECT_EQ(inspected->source_filename, c.name);
      EXPECT_EQ(inspected->format, c.format);
      // A dump does not state an engine, yet libsql is reported for it; x.KVD gets the same value
      // from its package header.
      EXPECT_EQ(inspected->engine, std::string("libsql"));
      EXPECT_EQ(inspected->expected_bytes, c.content.size());
    } else {
      EXPECT_EQ(inspected.error().message, c.message);
    }
  }
}

// The U+0085 name is split into two literals because b is a hex digit and would otherwise be read
// as part of the \x85 escape. That control character takes two bytes in UTF-8, so looking for
// single bytes below 0x20 would not catch it.
TEST(Source, NameRulesAreJudgedBeforeTheFileIsOpened) {
  // None of these paths exist: the name alone refuses them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(252, 'n') + ".sql", kTextRule},  // 256 bytes
      {"a\tb.sql", kTextRule},
      {"a\xc2\x85"
       "b.sql",
       kTextRule},  // U+0085
      {"bad\xff.sql", kBadFilename},
      {"dir/..", kBadFilename},
      {"/", kBadFilename},
      {"", kBadFilename},
      {"/nonexistent-astrovane/x.db", kBadExtension},
      {"/nonexistent-astrovane/x.sql", "Could not open the selected upload file"},
  };
  // The last two rows share a missing directory. There x.db is refused for its extension, while
  // x.sql has an acceptable name and so gets as far as the failed open.
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(refusal(path), message);
  }
}

TEST(Source, FinalComponentPassesOverTrailingSeparatorsAndDots) {
  EXPECT_EQ(final_component("a/b/dump.sql"), "dump.sql");
  EXPECT_EQ(final_component("dump.sql/./"), "dump.sql");
  // A trailing ".." gives no name at all instead of being resolved against "a", and "." leaves
  // nothing once dots are passed over. source turns such a path into the bad filename message.
  EXPECT_EQ(final_component("a/.."), std::nullopt);
  EXPECT_EQ(final_component("."), std::nullopt);
}

TEST(Source, OnlyNonEmptyRegularFilesAreAccepted) {
  TempDir dir;
  // The directory is named like a dump so that it passes the extension check and is refused for
  // its kind.
  const auto directory = dir.path() / "folder.sql";
  std::filesystem::create_directory(directory);
  EXPECT_EQ(refusal(directory.string()), kBadKind);
  EXPECT_EQ(refusal(dir.write("empty.sql", "")), kBadKind);

#ifndef _WIN32
  // A FIFO is refused by its kind without waiting for a writer.
  const auto fifo = dir.path() / "pipe.sql";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(refusal(fifo.string()), kBadKind);

  // A symbolic link is judged by the file it leads to.
  const auto link = dir.path() / "link.sql";
  // The target's own name, target.txt, would fail the extension check. Acceptance shows that the
  // name is taken from the link, while kind and content come from the target.
  std::filesystem::create_symlink(dir.write("target.txt", "select 1;"), link);
  EXPECT_EQ(refusal(link.string()), "");
#endif
}

TEST(Source, SizeBoundIsFourGibibytesPlusSixteenKibibytes) {
  TempDir dir;
  // Sparse files: the zero magic proves that the size check was passed.
  for (const std::uint64_t size : {kMaxUploadBytes, kMaxUploadBytes + 1}) {
    SCOPED_TRACE(size);
    const std::string path = dir.write("big.kvd", "");
    std::error_code error;
    std::filesystem::resize_file(path, size, error);
    ASSERT_FALSE(error) << error.message();
    // At the limit the file gets as far as the magic check and fails there; one byte more is
    // refused for its size.
    EXPECT_EQ(refusal(path), size == kMaxUploadBytes ? kBadMagic : kBadKind);
  }
  // 4 * 1073741824 + 16 * 1024 = 4294967296 + 16384 = 4294983680.
  EXPECT_EQ(kMaxUploadBytes, 4294983680ULL);
}

// Takes the four length bytes as given, so a case can declare a length that disagrees with the
// header that follows. The explicit count of 8 keeps the zero bytes of the magic; without it the
// string would end after "KVDX1".
std::string with_length(std::string_view length_bytes, std::string_view rest) {
  return std::string("KVDX1\0\0\0", 8) + std::string(length_bytes) + std::string(rest);
}

TEST(Source, PackageHeaderIsCheckedStepByStep) {
  TempDir dir;
  // JSON allows trailing spaces, so the 19-byte header can be padded to exactly 8192 bytes and
  // still parse.
  const std::string padded_8192 = kLibsqlHeader + std::string(8192 - kLibsqlHeader.size(), ' ');
  struct Case {
    const char* label;
    std::string bytes;
    std::string outcome;  // an engine name, or the refusal message
  };
  // Eight magic bytes and four length bytes come before the header, so 11 bytes is one too few.
  // The length is big-endian: 00 00 20 00 is 8192, the largest accepted. The bytes 00 20 00 00
  // mean 2097152 and are refused, though a little-endian reader would see 8192 and let them pass.
  // The length 00 00 00 40 promises 64 bytes where only 19 follow.
  const std::vector<Case> cases = {
      {"11 bytes", std::string("KVDX1\0\0\0\0\0\0", 11), "Truncated Astrovane package"},
      {"magic ends in 2", "KVDX2" + package(kLibsqlHeader).substr(5), kBadMagic},
      {"non-zero after magic", std::string("KVDX1\0\0\1", 8) + package(kLibsqlHeader).substr(8),
       kBadMagic},
      {"length 8192", with_length(std::string("\0\0\x20\0", 4), padded_8192), "libsql"},
      {"length 8193", with_length(std::string("\0\0\x20\x01", 4), padded_8192 + " "), kBadLength},
      {"length 0", with_length(std::string("\0\0\0\0", 4), kLibsqlHeader), kBadLength},
      {"length big-endian", with_length(std::string("\0\x20\0\0", 4), padded_8192), kBadLength},
      {"header cut short", with_length(std::string("\0\0\0\x40", 4), kLibsqlHeader),
       "Truncated Astrovane package header"},
      {"trailing spaces", package(kLibsqlHeader + "   \n"), "libsql"},
      {"trailing character", package(kLibsqlHeader + "  x"), kBadHeader},
      {"not JSON", package("engine=libsql"), kBadHeader},
      {"invalid UTF-8", package("{\"engine\":\"\xff\"}"), kBadHeader},
      {"empty array", package("[]"), kBadEngine},
      {"empty object", package("{}"), kBadEngine},
      {"null", package(" null "), kBadEngine},
      {"capitals", package(R"({"engine":"LIBSQL"})"), kBadEngine},
      {"alias native", package(R"({"engine":"native"})"), kBadEngine},
      {"engine a number", package(R"({"engine":1})"), kBadEngine},
      {"zarid-iviz, other members", package(R"({"engine":"zarid-iviz","v":2})", "body"),
       "zarid-iviz"},
  };
  // Two kinds of header refusal are kept apart. Text that is not valid JSON, or has something
  // after the value, is a bad header; valid JSON without a supported engine string, even null or
  // an array, is a bad engine.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto inspected = source(dir.write("p.kvd", c.bytes), std::nullopt);
    // One comparison serves both outcomes: a package accepted by mistake shows up as an engine
    // name where a message was expected.
    EXPECT_EQ(inspected ? std::string(inspected->engine) : inspected.error().message, c.outcome);
  }
}

TEST(Source, SelectedEngineMustMatchTheFile) {
  TempDir dir;
  const std::string dump = dir.write("d.sql", "select 1;");
  const std::string zarid = dir.write("z.kvd", package(R"({"engine":"zarid-iviz"})"));
  EXPECT_EQ(refusal(dump), "");
  EXPECT_EQ(refusal(dump, Engine::Libsql), "");
  // A dump counts as libsql, so choosing another engine is a conflict even though nothing in the
  // file names one.
  EXPECT_EQ(refusal(dump, Engine::ZaridIviz), kMismatch);
  EXPECT_EQ(refusal(zarid), "");
  EXPECT_EQ(refusal(zarid, Engine::ZaridIviz), "");
  EXPECT_EQ(refusal(zarid, Engine::Libsql), kMismatch);
}

TEST(Source, DigestCoversTheWholeFileAndLeavesItAtTheEnd) {
  TempDir dir;
  // Larger than the hashing buffer, and not a multiple of it.
  const std::string bytes = package(kLibsqlHeader, test::pattern_bytes(600 * 1024 + 7));
  auto inspected = source(dir.write("p.kvd", bytes), std::nullopt);
  ASSERT_TRUE(inspected) << inspected.error().message;
  // The expected hash includes the package header. Inspection has already read those bytes, so
  // hashing onward from the current position would leave them out and give a different digest.
  EXPECT_EQ(inspected->sha256, sha256_hex(bytes));
  EXPECT_EQ(inspected->sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
  char probe;
  // A read of zero bytes shows that the open file is handed over positioned at its end. Whoever
  // reads it next must not expect to start at byte 0.
  EXPECT_EQ(inspected->file.read(&probe, 1), 0u);

  auto abc = source(dir.write("abc.sql", "abc"), std::nullopt);
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Source, FileThatGrowsOrShrinksWhileHashedIsRefused) {
  TempDir dir;
  const std::string original = test::pattern_bytes(300 * 1024);
#ifdef _WIN32
  // Windows keeps writers out of the file while it is open for the import,
  // so it cannot change under the checksum at all.
  const std::string held = dir.write("held.sql", original);
  auto open = UploadFile::open(held);
  ASSERT_TRUE(open);
  std::ofstream writer(held, std::ios::binary | std::ios::app);
  EXPECT_FALSE(writer.is_open());
  // GTEST_SKIP returns from the test, so the changes below are not tried on Windows.
  GTEST_SKIP() << "the open file cannot be changed";
#endif
  // The size is taken from the open file, then the file changes before the
  // checksum step reads it.
  const std::vector<std::pair<const char*, std::string>> changes = {
      {"grows by one byte", original + "x"},
      {"shrinks by one byte", original.substr(0, original.size() - 1)},
      {"shrinks to one buffer", original.substr(0, 256 * 1024)},
      {"same size", std::string(original.size(), 'z')},
  };
  // Cutting 300 KiB down to 256 KiB ends the file on a buffer boundary: the first read is full,
  // and the loss shows only at the next one.
  for (const auto& [label, changed] : changes) {
    SCOPED_TRACE(label);
    const std::string path = dir.write("d.sql", original);
    auto file = UploadFile::open(path);
    ASSERT_TRUE(file);
    const auto size = file->metadata().value().size;
    // This has to rewrite the file in place. A new file under the same name would leave the open
    // one with its old bytes, and no change would be seen.
    dir.write("d.sql", changed);
    const auto digest = checksum(*file, size);
    // A rewrite of equal length is not refused. The digest then describes the bytes that were
    // read, not those present when the size was taken.
    if (changed.size() == original.size()) {
      EXPECT_EQ(digest.value(), sha256_hex(changed));
    } else {
      ASSERT_FALSE(digest);
      EXPECT_EQ(std::string(digest.error().message), kChanged);
    }
  }
}

}  // namespace
}  // namespace astrovane
