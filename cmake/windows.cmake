# The Windows side of the build, included from the top-level CMakeLists.txt
# when cross-compiling for Windows: the executable's resources, the
# platform-neutral unit tests (run through CMAKE_CROSSCOMPILING_EMULATOR, wine
# on the build host), the install rules and the zip.

# ---- Resources: the application manifest and the version information -----
# Both take the version from project(), so that it is written once.
enable_language(RC)
set(ASTROVANE_VERSION_QUAD
    ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
set(ASTROVANE_DESCRIPTION "Console client for the AstrovaneDB workspace management API")
set(ASTROVANE_MANIFEST ${CMAKE_BINARY_DIR}/generated/astrovane.manifest)
set(ASTROVANE_RESOURCES ${CMAKE_BINARY_DIR}/generated/astrovane.rc)
configure_file(${CMAKE_SOURCE_DIR}/src/main/astrovane_win32.manifest.in ${ASTROVANE_MANIFEST} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/src/main/astrovane_win32.rc.in ${ASTROVANE_RESOURCES} @ONLY)
# windres reads the manifest through its path; a change to it alone must
# still rebuild the resource object.
set_source_files_properties(${ASTROVANE_RESOURCES} PROPERTIES OBJECT_DEPENDS ${ASTROVANE_MANIFEST})
target_sources(astrovane PRIVATE ${ASTROVANE_RESOURCES})

option(ASTROVANE_WINDOWS_TESTS "Cross-build the unit tests with GoogleTest's sources" ON)
set(ASTROVANE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")

if(ASTROVANE_WINDOWS_TESTS)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ASTROVANE_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest's own sources are not ours to keep warning-free.
  foreach(target gtest gtest_main)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE -w)
    endif()
  endforeach()

  set(WINDOWS_TEST_SOURCES
    tests/main.cpp
    tests/test_cli_command_line.cpp
    tests/test_client_decode.cpp
    tests/test_client_root_certificates.cpp
    tests/test_core_failure.cpp
    tests/test_core_url.cpp
    tests/test_core_uuid.cpp
    tests/test_core_validators.cpp
    tests/test_platform_wtf8.cpp
    tests/test_main_render.cpp
    tests/test_commands_import_source.cpp
    tests/test_platform_win32.cpp
    tests/support/build_paths.cpp)
  add_executable(astrovane_tests ${WINDOWS_TEST_SOURCES})
  target_include_directories(astrovane_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # version: the resource tests read the client's version information.
  target_link_libraries(astrovane_tests PRIVATE astrovane_main gtest version)
  target_link_options(astrovane_tests PRIVATE -static)
  target_compile_definitions(astrovane_tests PRIVATE ASTROVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                     ASTROVANE_VERSION="${PROJECT_VERSION}"
                                                     ASTROVANE_ROOTS_COUNT=${ASTROVANE_ROOTS_COUNT})
  add_dependencies(astrovane_tests astrovane)
  # The stand-in for a shell that the console tests of scripts/test-windows
  # run the client under.
  add_executable(console_harness tests/support/console_harness_win32.cpp)
  target_link_options(console_harness PRIVATE -municode -static)

  # The tests under wine that scripts/test-windows runs: the unit tests, and
  # one test per section of tests/windows/, each a script that counts its
  # checks and names the ones that failed. The fixture windows.prepare makes
  # what they share in wine-tests/ (the wine prefix, the client under wine,
  # the release files signed with a throwaway certificate), and
  # windows.clean-up removes it. The sections that install MSIs into the
  # prefix take turns.
  set(wine_state ${CMAKE_BINARY_DIR}/wine-tests)
  set(section_environment ASTROVANE_WINE_STATE=${wine_state} ASTROVANE_WINDOWS_BUILD=${CMAKE_BINARY_DIR})
  add_test(NAME windows.prepare COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/prepare.sh)
  add_test(NAME windows.clean-up COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/clean-up.sh)
  set_tests_properties(windows.prepare PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${section_environment}"
                                                  TIMEOUT 600)
  set_tests_properties(windows.clean-up PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${section_environment}")
  # One test process: every wine start costs far more than the tests themselves.
  # wine maps file names through the locale's character set: UTF-8, whatever
  # the caller's locale (a stock system sets none).
  add_test(NAME windows.unit COMMAND astrovane_tests)
  set_tests_properties(windows.unit PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED wine
    ENVIRONMENT "WINEPREFIX=${wine_state}/prefix;WINEDEBUG=-all;LC_ALL=C.UTF-8")
  set(WINDOWS_TEST_SECTIONS version roots signing msi msi_tables token_signing sbom manifests
                            process_tests compare cmd_examples https deep_path console prompt)
  foreach(section ${WINDOWS_TEST_SECTIONS})
    add_test(NAME windows.${section} COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/${section}.sh)
    set_tests_properties(windows.${section} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 900
                                                       ENVIRONMENT "${section_environment}")
  endforeach()
  set_tests_properties(windows.msi windows.msi_tables PROPERTIES RESOURCE_LOCK wine-installs)
  set_tests_properties(windows.msi_tables PROPERTIES DEPENDS windows.msi)
  # Without wine: what signing refuses and checks, the MSI's product code and
  # the manifests of a signed release (it changes a packaged file of this
  # build for a moment, so nothing else packages the build beside it); and
  # the source bundle, whose libraries and client are built again with no
  # network, a build of its own that runs alone.
  add_test(NAME windows.signing_checks
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/shell/windows_signing.sh ${CMAKE_BINARY_DIR} ${wine_state})
  add_test(NAME windows.source_bundle
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/shell/source_bundle.sh ${CMAKE_BINARY_DIR} ${wine_state})
  set_tests_properties(windows.prepare windows.token_signing windows.signing_checks
                       PROPERTIES RESOURCE_LOCK windows-release)
  set_tests_properties(windows.signing_checks windows.source_bundle PROPERTIES SKIP_RETURN_CODE 77)
  set_tests_properties(windows.signing_checks PROPERTIES TIMEOUT 300)
  set_tests_properties(windows.source_bundle PROPERTIES TIMEOUT 1800 RUN_SERIAL ON)
endif()

# The test-only client of the HTTPS tests, whose root set also holds a
# throwaway CA: the one ASTROVANE_EXTRA_ROOT names, or one made at build
# time in test-ca/, with a certificate for localhost that it signs.
set(windows_extra_root ${ASTROVANE_EXTRA_ROOT})
if(NOT windows_extra_root AND ASTROVANE_WINDOWS_TESTS)
  set(windows_test_ca ${CMAKE_BINARY_DIR}/test-ca)
  set(windows_extra_root ${windows_test_ca}/ca.pem)
  add_custom_command(
    OUTPUT ${windows_test_ca}/ca.pem ${windows_test_ca}/server.pem ${windows_test_ca}/server.key
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/make-test-ca ${windows_test_ca} 3650
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/make-test-ca
    COMMENT "Making a throwaway CA for the HTTPS tests")
endif()
if(windows_extra_root)
  astrovane_test_roots_client(${windows_extra_root} ${ASTROVANE_RESOURCES})
endif()

# ---- The manual and the PowerShell completion ------------------------------
# gen/ writes them from the command-line declaration at build time, which a
# cross build cannot run: a client-only build for the build machine, inside
# this build directory, builds the generator and writes them there. It is
# built on every build (a no-op when nothing changed), so that they follow
# the sources as the executable does.
include(ExternalProject)
set(ASTROVANE_HOST_DOCS ${CMAKE_BINARY_DIR}/host-docs/docs)
ExternalProject_Add(astrovane-host-docs
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/host-docs
  CMAKE_ARGS -DASTROVANE_CLIENT_ONLY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
             -DASTROVANE_WERROR=${ASTROVANE_WERROR}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target astrovane-docs-files
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${ASTROVANE_HOST_DOCS}/html/astrovane.html
                   ${ASTROVANE_HOST_DOCS}/completions/powershell/astrovane.ps1)
add_custom_target(astrovane-windows-docs ALL DEPENDS astrovane-host-docs)

# The release: the executable, its manual as HTML, the README with the two
# documents it links to (at the same relative places, so that its links
# hold), the PowerShell completion and the licences of what the executable
# carries, which scripts/build-windows writes into the build directory.
# scripts/windows-release makes the zip and the MSI from the files CPack
# stages. The completion is kept out of the executable's folder: on PATH
# beside astrovane.exe, PowerShell would run it for "astrovane".
install(TARGETS astrovane RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/CONTRIBUTING.md
              ${CMAKE_BINARY_DIR}/THIRD-PARTY-NOTICES.txt ${ASTROVANE_HOST_DOCS}/html/astrovane.html
        DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/local/README.md DESTINATION local)
install(FILES ${ASTROVANE_HOST_DOCS}/completions/powershell/astrovane.ps1 DESTINATION completions)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME astrovane)
set(CPACK_PACKAGE_VENDOR "Astrovane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${ASTROVANE_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME astrovane-${PROJECT_VERSION}-windows-x86_64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)
