# Installation and the Debian package (`make deb`: cpack -G DEB in the build
# folder). Files go where Debian puts them: the binary and the manual page
# under /usr, the unit under /lib/systemd/system, the configuration under
# /etc as a conffile. Shared-library dependencies are computed by
# dpkg-shlibdeps from the binary itself.

set(MN_DEPLOY ${CMAKE_SOURCE_DIR}/deploy)

# The manual page: the version filled in, gzipped without a time stamp so
# that two builds of one tree give the same bytes.
configure_file(${MN_DEPLOY}/mailnotify.1.in ${CMAKE_BINARY_DIR}/deploy/mailnotify.1 @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/deploy/mailnotify.1.gz
  COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/deploy/mailnotify.1
  DEPENDS ${CMAKE_BINARY_DIR}/deploy/mailnotify.1
  VERBATIM)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/deploy/changelog.gz
  COMMAND gzip -9nc ${MN_DEPLOY}/changelog > ${CMAKE_BINARY_DIR}/deploy/changelog.gz
  DEPENDS ${MN_DEPLOY}/changelog)
add_custom_target(mn_package_docs ALL
  DEPENDS ${CMAKE_BINARY_DIR}/deploy/mailnotify.1.gz ${CMAKE_BINARY_DIR}/deploy/changelog.gz)

install(TARGETS mailnotify RUNTIME DESTINATION bin)
install(FILES ${CMAKE_BINARY_DIR}/deploy/mailnotify.1.gz DESTINATION share/man/man1)
install(FILES README.md ${MN_DEPLOY}/copyright ${CMAKE_BINARY_DIR}/deploy/changelog.gz
        DESTINATION share/doc/mailnotify)
install(FILES ${MN_DEPLOY}/mailnotify.service DESTINATION /lib/systemd/system)
# postinst makes it readable by root and the service's group alone (a
# dpkg-statoverride, which dpkg keeps across upgrades): the edited file holds
# the SMTP password. The packaged example holds none.
install(FILES ${MN_DEPLOY}/config.json DESTINATION /etc/mailnotify)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mailnotify)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "mailnotify maintainers")
set(CPACK_PACKAGE_CONTACT "mailnotify maintainers <maintainers@users.noreply.c-seed-08d0ff99.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mail-notification service: HTTP JSON in, SMTP out")
set(CPACK_PACKAGE_DESCRIPTION
    "A caller posts JSON over HTTP with one or more mails; the service tests\n\
every recipient, sends each passing mail as plain text through SMTP (port 25\n\
with STARTTLS, or implicit TLS on port 465), and answers one JSON reply with\n\
an outcome per mail.\n\
.\n\
The package runs it as a hardened systemd service of its own system user,\n\
listening on the loopback address only. The unit is installed disabled:\n\
edit /etc/mailnotify/config.json, then systemctl enable --now mailnotify.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst makes the system user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
# Every TLS peer (relays on 465 and STARTTLS, token endpoints, rediss://) is
# checked against the system's trusted CAs, which this package ships.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${MN_DEPLOY}/debian/conffiles ${MN_DEPLOY}/debian/postinst
    ${MN_DEPLOY}/debian/prerm ${MN_DEPLOY}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The package's files under /usr whatever prefix a plain install uses;
# the absolute destinations (/etc, /lib) are staged as they are.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
