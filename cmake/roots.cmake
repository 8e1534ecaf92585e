# The trust anchors compiled into the client: the set committed in
# third_party/ca-certificates (Debian's ca-certificates at a fixed version),
# checked against its recorded count and digest. The same set on every
# platform, whatever the build machine has installed; the system's store is
# never consulted and nothing is fetched. The set's files and its provenance
# are configure dependencies: an edit re-runs the check and the embedding.
set(ROOTS_DIR ${CMAKE_SOURCE_DIR}/third_party/ca-certificates)
include(${CMAKE_SOURCE_DIR}/cmake/check_roots.cmake)
set(ROOTS_PROVENANCE ${ROOTS_DIR}/provenance)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ROOTS_PROVENANCE}
                                                               ${ROOT_CERTIFICATES})
set(ASTROVANE_ROOTS_COUNT ${ROOTS_COUNT})
# The embedding checks the set again and compiles in the very bytes it checked.
set(ROOTS_INPUTS ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake ${CMAKE_SOURCE_DIR}/cmake/check_roots.cmake
                 ${ROOTS_PROVENANCE} ${ROOT_CERTIFICATES})

set(ROOTS_CPP ${CMAKE_BINARY_DIR}/generated/root_certificates.cpp)
add_custom_command(
  OUTPUT ${ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${ROOTS_CPP} -DROOTS_DIR=${ROOTS_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake
  DEPENDS ${ROOTS_INPUTS}
  COMMENT "Embedding the committed root certificates")

# A client whose root set also holds the certificate in ASTROVANE_EXTRA_ROOT
# (a PEM file), for tests against a throwaway CA only: astrovane-test-roots,
# never installed or released. The Linux test suite makes a CA of its own
# when none is given (see CMakeLists.txt).
set(ASTROVANE_EXTRA_ROOT "" CACHE FILEPATH "Extra trust anchor for the test-only client")
function(astrovane_test_roots_client extra_root)
  set(test_roots_cpp ${CMAKE_BINARY_DIR}/generated/test_root_certificates.cpp)
  add_custom_command(
    OUTPUT ${test_roots_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${test_roots_cpp} -DROOTS_DIR=${ROOTS_DIR}
            -DEXTRA_ROOT=${extra_root} -P ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake
    DEPENDS ${ROOTS_INPUTS} ${extra_root}
    COMMENT "Embedding the committed root certificates and the test CA")
  # The object holding the roots comes before the client library, so the
  # library's own root set is never pulled in.
  add_executable(astrovane-test-roots EXCLUDE_FROM_ALL src/main/main.cpp ${test_roots_cpp}
                                                      ${ARGN})
  target_link_libraries(astrovane-test-roots PRIVATE astrovane_main)
  get_target_property(options astrovane LINK_OPTIONS)
  if(options)
    target_link_options(astrovane-test-roots PRIVATE ${options})
  endif()
endfunction()
