#pragma once

// The value sets of the command line: database engines and credential permissions.

namespace astrovane {

enum class Engine { Libsql, ZaridIviz };

/// "libsql" or "zarid-iviz": the names written in queries, bodies and records.
inline const char* engine_name(Engine engine) {
  return engine == Engine::Libsql ? "libsql" : "zarid-iviz";
}

enum class Permission { Read, Write, Full };

inline const char* permission_name(Permission permission) {
  switch (permission) {
    case Permission::Read: return "read";
    case Permission::Write: return "write";
    case Permission::Full: return "full";
  }
  return "read";
}

}  // namespace astrovane
