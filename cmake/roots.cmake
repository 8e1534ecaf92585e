# The trust anchors compiled into the client: the set that
# cmake/root-certificates.pin names (Debian's ca-certificates at a fixed
# version, checked by digest), fetched into a cache by scripts/fetch-roots.
# The same set on every platform, whatever the build machine has installed;
# the system's store is never consulted. A new pin re-runs this file (it is a
# configure dependency) and, through the new directory, the embedding.
set(ROOTS_PIN ${CMAKE_SOURCE_DIR}/cmake/root-certificates.pin)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ROOTS_PIN}
                                                               ${CMAKE_SOURCE_DIR}/scripts/fetch-roots)
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-roots
                OUTPUT_VARIABLE ROOTS_DIR ERROR_VARIABLE roots_error
                RESULT_VARIABLE roots_status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT roots_status EQUAL 0)
  message(FATAL_ERROR "The pinned root certificates are not available.\n${roots_error}")
endif()
file(STRINGS ${ROOTS_PIN} ASTROVANE_ROOTS_COUNT REGEX "^count=")
string(REPLACE "count=" "" ASTROVANE_ROOTS_COUNT "${ASTROVANE_ROOTS_COUNT}")
file(GLOB ROOT_CERTIFICATES ${ROOTS_DIR}/*.crt)

set(ROOTS_CPP ${CMAKE_BINARY_DIR}/generated/root_certificates.cpp)
add_custom_command(
  OUTPUT ${ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${ROOTS_CPP} -DROOTS_DIR=${ROOTS_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake ${ROOTS_PIN} ${ROOT_CERTIFICATES}
  COMMENT "Embedding the pinned root certificates")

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
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/embed_roots.cmake ${ROOTS_PIN} ${ROOT_CERTIFICATES}
            ${extra_root}
    COMMENT "Embedding the pinned root certificates and the test CA")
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
