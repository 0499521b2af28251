# The Debian package (cpack -G DEB, see scripts/package): everything
# `cmake --install` puts under /usr, with the maintainer scripts of
# cmake/debian/. Library dependencies come from dpkg-shlibdeps; the rest are
# the programs and QML modules the product needs at run time.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkora-connect)
set(CPACK_PACKAGE_VENDOR "Zavo VPN")
set(CPACK_PACKAGE_CONTACT "Zavo VPN packaging <packages@zavovpn.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AmneziaWG VPN client with per-name and per-flow routing")
set(CPACK_PACKAGE_DESCRIPTION
  "Velkora Connect connects the computer to one AmneziaWG server (WireGuard with traffic-shape obfuscation) and decides, name by name and flow by flow, which traffic goes through the tunnel and which goes straight out. It ships a desktop app with a tray icon, the command line velkora and the tunnel service zavo-packet-tunnel (systemd).")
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
  "systemd, polkitd | policykit-1, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtqml-workerscript, qml6-module-qtqml, qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd-resolved, fonts-noto-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/postinst
  ${PROJECT_SOURCE_DIR}/cmake/debian/prerm
  ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
