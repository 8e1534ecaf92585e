#include "state/sweep.hpp"

#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "core/try.hpp"
#include "state/sync.hpp"

namespace astrovane::local {
namespace {
namespace fs = std::filesystem;

// The live databases (neither failed nor cancelled) by id, with what they
// keep on disk ("sqlite" or "package"), and the imports whose staged file is
// still needed.
struct References {
  std::map<std::string, std::string> databases;
  std::set<std::string> staged;
};

Stored<References> references(Catalogue& catalogue) {
  auto session = catalogue.read();
  References found;
  Statement databases(session.connection(),
                      "SELECT id, storage FROM databases WHERE status NOT IN ('failed', "
                      "'cancelled')");
  while (databases.step()) found.databases.emplace(databases.text(0), databases.text(1));
  if (!databases.ok()) return tl::unexpected(CatalogueFailure{databases.error_code()});
  Statement imports(session.connection(),
                    "SELECT id FROM imports WHERE status IN ('uploading', 'verifying')");
  while (imports.step()) found.staged.insert(imports.text(0));
  if (!imports.ok()) return tl::unexpected(CatalogueFailure{imports.error_code()});
  return found;
}

// The id a file name of the service's own begins with, and the rest of the
// name from its first dot; nothing for any other name.
bool own_name(const std::string& name, std::string& id, std::string& extension) {
  const auto dot = name.find('.');
  if (dot == std::string::npos) return false;
  id = name.substr(0, dot);
  extension = name.substr(dot);
  const auto parsed = Uuid::parse(id);
  return parsed && parsed->str() == id;
}

// A database file, by its extension, and what it belongs to: "sqlite",
// "package", or "" when it is no database file.
std::string database_kind(const std::string& extension) {
  for (const char* sqlite : {".sqlite", ".sqlite-journal", ".sqlite-wal", ".sqlite-shm"}) {
    if (extension == sqlite) return "sqlite";
  }
  return extension == ".package" ? "package" : "";
}

}  // namespace

std::string Swept::describe() const {
  std::vector<std::string> kinds;
  const auto add = [&](std::size_t count, const char* one, const char* many) {
    if (count > 0) kinds.push_back(std::to_string(count) + " " + (count == 1 ? one : many));
  };
  add(staged, "staged upload", "staged uploads");
  add(loading, "dump being loaded", "dumps being loaded");
  add(databases, "database file", "database files");
  add(temporary, "temporary file", "temporary files");
  std::string text = std::to_string(files()) + (files() == 1 ? " file (" : " files (");
  for (std::size_t i = 0; i < kinds.size(); ++i) text += (i == 0 ? "" : ", ") + kinds[i];
  return text + "), " + std::to_string(bytes) + " bytes";
}

Stored<Swept> sweep_unreferenced(const DataDir& dirs, Catalogue& catalogue) {
  TRY_ASSIGN(const References referenced, references(catalogue));
  Swept swept;
  std::vector<fs::path> changed;
  const auto sweep = [&](const fs::path& directory, auto unreferenced) {
    std::vector<std::pair<fs::path, std::size_t*>> doomed;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory, ec)) {
      std::error_code kind;
      if (!entry.is_regular_file(kind)) continue;
      if (std::size_t* counter = unreferenced(entry.path().filename().string())) {
        doomed.emplace_back(entry.path(), counter);
      }
    }
    for (const auto& [path, counter] : doomed) {
      std::error_code removed;
      const auto size = fs::file_size(path, removed);
      if (!fs::remove(path, removed)) continue;
      ++*counter;
      swept.bytes += size;
      if (changed.empty() || changed.back() != directory) changed.push_back(directory);
    }
  };
  std::string id;
  std::string extension;
  sweep(dirs.staging_file(Uuid{}).parent_path(), [&](const std::string& name) -> std::size_t* {
    if (!own_name(name, id, extension) || extension != ".part") return nullptr;
    return referenced.staged.count(id) > 0 ? nullptr : &swept.staged;
  });
  sweep(dirs.database_file(Uuid{}).parent_path(), [&](const std::string& name) -> std::size_t* {
    if (!own_name(name, id, extension)) return nullptr;
    // Nothing loads before the worker starts: a dump left loading is stale.
    if (extension == ".loading") return &swept.loading;
    const std::string kind = database_kind(extension);
    if (kind.empty()) return nullptr;
    const auto live = referenced.databases.find(id);
    const bool kept = live != referenced.databases.end() && live->second == kind;
    return kept ? nullptr : &swept.databases;
  });
  sweep(dirs.tmp(), [&](const std::string&) { return &swept.temporary; });
  for (const auto& directory : changed) sync_directory(directory);
  return swept;
}

}  // namespace astrovane::local
