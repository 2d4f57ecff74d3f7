# The packages that CPack makes of an installation (the program from
# src/app, its documents from docs/): a Debian package from a Linux build
# (amd64 from the machine's own, arm64 from the ARM64 cross build), a zip
# from the Windows cross build. Each holds the program and its documents
# alone; the package presets build only those.
#   cmake --workflow --preset deb        build/packages/framemerge_VERSION_amd64.deb
#   cmake --workflow --preset deb-arm64  build/packages/framemerge_VERSION_arm64.deb
#   cmake --workflow --preset zip        build/packages/framemerge-VERSION-win64.zip
# (scripts/package.sh runs all three.)

set(CPACK_PACKAGE_NAME framemerge)
set(CPACK_PACKAGE_VENDOR "the framemerge authors")
set(CPACK_PACKAGE_CONTACT "${FRAMEMERGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "blend TGA frames into fewer, motion-blurred PNG frames")
set(CPACK_PACKAGE_DESCRIPTION
    "framemerge reads a numbered sequence of TGA frames and lays every run of\n"
    "consecutive frames, with overlapping frames on each side, over each other\n"
    "at falling opacity, writing each blend as an uncompressed PNG. The\n"
    "arithmetic is exact: the same frames always give the same bytes.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/docs/README.user.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
# Debian's rule for installed programs, and a third of the size of the
# Windows program. On Linux the names in the abort's stack trace come from
# the dynamic symbol table, which stripping keeps; on Windows the trace then
# shows addresses.
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME framemerge-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # CPack asks dpkg, which names the build machine's architecture.
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # dpkg-shlibdeps names the packages of the linked libraries (libdeflate's
  # among them) at the versions the build saw.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Removing the package also removes man's cached copies of its page.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/prerm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
