# Writes a C++ source that holds every root certificate of ROOTS_DIR as one PEM
# bundle, and EXTRA_ROOT's certificate after them when given. Run at build time.
file(GLOB certs ${ROOTS_DIR}/*.crt)
list(SORT certs)
set(bundle "")
foreach(cert ${certs})
  file(READ ${cert} pem)
  string(APPEND bundle "${pem}")
endforeach()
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
