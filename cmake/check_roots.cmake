# Checks the committed root set in ROOTS_DIR (third_party/ca-certificates)
# against the provenance file beside it: as many .crt files in mozilla/ as it
# counts, and their bundle (the files concatenated in the byte order of their
# names, which is what the client embeds) with the SHA-256 it records. Stops
# with a message when either differs: no build embeds a set that nobody
# recorded. Included while configuring (cmake/roots.cmake) and by the
# embedding (cmake/embed_roots.cmake), which compiles in the very bundle
# checked here; runs on its own too:
#   cmake -DROOTS_DIR=third_party/ca-certificates -P cmake/check_roots.cmake
# Leaves the set's files, sorted, in ROOT_CERTIFICATES, their bundle in
# ROOTS_BUNDLE, and the recorded version and count in ROOTS_VERSION and
# ROOTS_COUNT.
set(roots_provenance ${ROOTS_DIR}/provenance)
if(NOT EXISTS ${roots_provenance})
  message(FATAL_ERROR "The root set's provenance ${roots_provenance} is missing.")
endif()
file(STRINGS ${roots_provenance} roots_fields REGEX "^[a-z0-9_]+=")
foreach(field version deb_sha256 count bundle_sha256)
  set(roots_${field} "")
  foreach(line ${roots_fields})
    if(line MATCHES "^${field}=(.+)$")
      set(roots_${field} ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(roots_${field} STREQUAL "")
    message(FATAL_ERROR "${roots_provenance} records no ${field}.")
  endif()
endforeach()

# Configuring re-runs when a file comes or goes, and so re-checks the set; the
# script mode has no configuration to re-run.
if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB ROOT_CERTIFICATES ${ROOTS_DIR}/mozilla/*.crt)
else()
  file(GLOB ROOT_CERTIFICATES CONFIGURE_DEPENDS ${ROOTS_DIR}/mozilla/*.crt)
endif()
list(SORT ROOT_CERTIFICATES)
list(LENGTH ROOT_CERTIFICATES roots_found)
set(roots_bundle "")
foreach(cert ${ROOT_CERTIFICATES})
  file(READ ${cert} pem)
  string(APPEND roots_bundle "${pem}")
endforeach()
string(SHA256 roots_digest "${roots_bundle}")

if(NOT roots_found EQUAL roots_count OR NOT roots_digest STREQUAL roots_bundle_sha256)
  message(FATAL_ERROR
    "The root set in ${ROOTS_DIR}/mozilla is not the one ${roots_provenance} records "
    "(Debian's ca-certificates ${roots_version}):\n"
    "  found:    ${roots_found} certificates, bundle SHA-256 ${roots_digest}\n"
    "  recorded: ${roots_count} certificates, bundle SHA-256 ${roots_bundle_sha256}\n"
    "Nothing was embedded. Restore the committed set (git checkout -- third_party/ca-certificates), "
    "or take Debian's newest with scripts/update-roots, which rewrites the set and its provenance "
    "together (see CONTRIBUTING.md).")
endif()
set(ROOTS_BUNDLE "${roots_bundle}")
set(ROOTS_VERSION ${roots_version})
set(ROOTS_COUNT ${roots_count})
