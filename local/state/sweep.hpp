#pragma once

// The start-up sweep of the data directory. A crash or a power loss can
// leave files that no record refers to any more: a staged upload whose
// import ended or was cancelled just before its file went, a dump that was
// being loaded, the file (and journal) of a database whose creation the
// catalogue lost, SQLite's temporary files. Nothing else would ever remove
// them, so before the service listens, every such file that the service
// itself names (a UUID and one of its own extensions) is removed, and the
// directories synced. Files of any other name are left alone.

#include <cstddef>
#include <cstdint>
#include <string>

#include "state/catalogue.hpp"
#include "state/data_dir.hpp"

namespace astrovane::local {

/// What the sweep removed, by kind.
struct Swept {
  std::size_t staged = 0;   // uploads/<id>.part of an import no longer uploading or verifying
  std::size_t loading = 0;  // databases/<id>.loading
  std::size_t databases =
      0;  // databases/<id>.sqlite (and its journal), .package, of no live database
  std::size_t temporary = 0;  // tmp/*
  std::uintmax_t bytes = 0;

  std::size_t files() const { return staged + loading + databases + temporary; }
  /// "3 files (2 staged uploads, 1 dump being loaded), 12345 bytes".
  std::string describe() const;
};

/// Removes the files that the catalogue does not refer to; run it before
/// anything else uses the data directory.
Stored<Swept> sweep_unreferenced(const DataDir& dirs, Catalogue& catalogue);

}  // namespace astrovane::local
