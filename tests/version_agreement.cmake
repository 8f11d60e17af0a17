# The man page's header and the Debian changelog's latest entry name the
# version the project is built as; a release that bumps one and not the
# others would ship a package or a page that misstates it.
# Run as: cmake -DVERSION=... -DMAN_PAGE=... -DCHANGELOG=... -P version_agreement.cmake
file(STRINGS "${MAN_PAGE}" th REGEX "^\\.TH ")
if(NOT th MATCHES "\"quillpost ([^\"]+)\"")
  message(FATAL_ERROR "${MAN_PAGE}: no \"quillpost <version>\" in its .TH line")
endif()
set(man_version "${CMAKE_MATCH_1}")

file(STRINGS "${CHANGELOG}" entry LIMIT_COUNT 1)
if(NOT entry MATCHES "^quillpost \\(([^)]+)\\)")
  message(FATAL_ERROR "${CHANGELOG}: first line is not a quillpost entry: ${entry}")
endif()
set(deb_version "${CMAKE_MATCH_1}")

if(NOT man_version STREQUAL VERSION OR NOT deb_version STREQUAL VERSION)
  message(FATAL_ERROR "version ${VERSION} in CMakeLists.txt, ${man_version} in the man page, "
                      "${deb_version} in debian/changelog")
endif()
message(STATUS "version ${VERSION} everywhere")
