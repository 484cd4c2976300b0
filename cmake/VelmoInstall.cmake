# Installation (`make install`, PREFIX settable) and the Debian package (`make package`).
#   PREFIX/lib/velmo/velmo.elf, velmo.ovl   the scanner and its default base, read-only
#   PREFIX/bin/velmo                         runs a per-user copy of both (tools/velmo-user.sh)
#   PREFIX/bin/velmo-sigs, velmo-mkbase, velmo-sql, velmo-many
#   PREFIX/share/man/man1/velmo.1
include(GNUInstallDirs)
if(NOT TARGET velmo-base)
  return()
endif()
# The wrapper finds lib/velmo from its own place, so the same files serve any prefix.
install(TARGETS velmo.elf DESTINATION lib/velmo)
install(FILES ${CMAKE_BINARY_DIR}/bin/velmo.ovl DESTINATION lib/velmo
        PERMISSIONS OWNER_READ GROUP_READ WORLD_READ)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/velmo-user.sh DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME velmo)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/velmo-many.sh DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME velmo-many)
install(TARGETS velmo-sigs velmo-mkbase velmo-sql DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/doc/velmo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "VELMO developers <velmo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "detects cryptographic algorithms in executables by their constants")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS parallel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
