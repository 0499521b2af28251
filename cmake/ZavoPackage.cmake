# The Debian package (cpack -G DEB, see scripts/package): everything
# `cmake --install` puts under /usr, with the maintainer scripts of
# cmake/debian/. Library dependencies come from dpkg-shlibdeps; the rest are
# the programs and QML modules the product needs at run time.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkora-connect)
set(CPACK_PACKAGE_VENDOR "Zavo VPN")
set(CPACK_PACKAGE_CONTACT "Zavo VPN packaging <packages@zavovpn.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AmneziaWG VPN client with per-name and per-flow routing")
# Debian's description: the summary, then the long text in lines of at most
# 80 columns (CPack does not wrap), paragraphs apart by an empty line.
set(CPACK_PACKAGE_DESCRIPTION [=[
Velkora Connect connects the computer to one AmneziaWG server (WireGuard
with traffic-shape obfuscation: junk packets, padded handshakes and custom
header values) and decides, name by name and flow by flow, which traffic
goes through the tunnel and which goes straight out: Russian networks and
names directly and everything else through the VPN, all traffic through the
VPN, or only chosen services and sites.

The package holds the desktop app with a tray icon (velkora-connect), the
command line (velkora) and the tunnel service (zavo-packet-tunnel, a systemd
unit) that keeps the profiles' keys where only it can read them, sets up the
tunnel's routes and DNS and puts them back when the tunnel stops.]=])
# A build number after the version lets a newer build of the same version
# upgrade an installed one.
set(ZAVO_PACKAGE_RELEASE "1" CACHE STRING "Debian revision of the package")
set(CPACK_PACKAGE_VERSION "${ZAVO_DISPLAY_VERSION}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${ZAVO_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "systemd, polkitd, nftables, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtqml-workerscript, qml6-module-qtqml, qt6-qpa-plugins, fonts-inter")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd-resolved, fonts-noto-core")
# GNOME shows no tray icons without this extension; the app still works from
# its window.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-shell-extension-appindicator")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
  ${PROJECT_SOURCE_DIR}/cmake/debian/prerm
  ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The copyright file and the Debian changelog, where Debian keeps them. The
# changelog's newest entry names this very build's version; gzip -9n keeps
# the package reproducible (no name, no time stamp).
set(ZAVO_PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
set(ZAVO_PACKAGE_FULL_VERSION "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog.Debian @ONLY)
execute_process(
  COMMAND sh -c "gzip -9nc '${PROJECT_BINARY_DIR}/debian/changelog.Debian' > '${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz'"
  COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
  DESTINATION ${ZAVO_PACKAGE_DOC_DIR})
# What lintian may say that does not apply to this package, each with why.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${CPACK_PACKAGE_NAME})
include(CPack)
