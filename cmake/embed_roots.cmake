# Writes a C++ source that holds the committed root set of ROOTS_DIR
# (third_party/ca-certificates) as one PEM bundle, once it has passed its
# check, and EXTRA_ROOT's certificate after them when given. Run at build time.
include(${CMAKE_CURRENT_LIST_DIR}/check_roots.cmake)
set(bundle "${ROOTS_BUNDLE}")
if(bundle STREQUAL "")
  message(FATAL_ERROR "No root certificates found in ${ROOTS_DIR}")
endif()
# A test-only build may add one more anchor (a throwaway CA).
if(EXTRA_ROOT)
  file(READ ${EXTRA_ROOT} pem)
  string(APPEND bundle "${pem}")
endif()
# A raw string literal keeps the PEM text as it is; PEM never contains the delimiter.
file(WRITE ${OUTPUT}.tmp
  "// Generated from the Mozilla root set at build time; do not edit.\n"
  "#include <cstddef>\n"
  "namespace astrovane {\n"
  "extern const char kRootCertificates[];\n"
  "extern const std::size_t kRootCertificatesSize;\n"
  "const char kRootCertificates[] = R\"PEM(${bundle})PEM\";\n"
  "const std::size_t kRootCertificatesSize = sizeof(kRootCertificates) - 1;\n"
  "}  // namespace astrovane\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
