# Installing, and the Debian package of `make deb` (CPack's DEB generator): vemra-api and vemra-payments
# in bin/, their systemd units, the API's settings in /etc/default/vemra, and the maintainer scripts that
# make the service's user. The units name the installed paths, so a prefix other than /usr works too.
include(GNUInstallDirs)

set(VEMRA_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "Where the systemd units go, below the prefix")

install(TARGETS vemra-api vemra-payments RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(unit vemra-api.service vemra-payments.service)
  configure_file(packaging/${unit}.in ${CMAKE_BINARY_DIR}/packaging/${unit} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${unit} DESTINATION ${VEMRA_SYSTEMD_UNIT_DIR})
endforeach()

# VEMRA_DATABASE_URL may hold a password: never readable by others, not even for a moment while dpkg
# unpacks it (the postinst gives it to the group vemra).
install(FILES packaging/vemra.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME vemra
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vemra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Vemra developers <vemra@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP back end of a small web shop, with a stand-in payment service")
# CPack puts the summary first and indents these lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[vemra-api answers the shop's six endpoints under /api/ and keeps its data in
/var/lib/vemra/KESTAL.db (SQLite) or in a PostgreSQL database; it runs as the
service vemra-api, enabled on installation. vemra-payments stands in for the
payment service on 127.0.0.1:5000 (payments in memory only, no money moves);
its service vemra-payments is off until enabled.]])
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the two programs link (libsqlite3-0, libsodium23, libpq5, libstdc++6, ...), found by
# dpkg-shlibdeps from the binaries themselves; adduser for the postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_STRIP_FILES ON)
foreach(script conffiles postinst)
  configure_file(packaging/${script}.in ${CMAKE_BINARY_DIR}/packaging/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/conffiles
    ${CMAKE_BINARY_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm
    ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)
