# Install rules and the Debian package.
#
#   cmake -S . -B build -G Ninja -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build && cpack --config build/CPackConfig.cmake -B build/package
#
# gives build/package/vesk-vpn-gui_<version>_<arch>.deb. scripts/setup does
# exactly this and installs the result with apt.

include(GNUInstallDirs)
# Folders the install step makes get 0755 whatever the umask, as Debian
# wants them and so that two builds give the same modes.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# One version for the program and its package: the one -version prints.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/app/version.h VESK_VERSION REGEX "kVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*kVersion = \"([^\"]+)\".*" "\\1" VESK_VERSION "${VESK_VERSION}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/app/version.h)
set(VESK_APP_ID org.vesk.Stormglider)
# The window module (and any other part loaded on demand) is private to the
# client: a folder of its own under the library folder, never on the
# linker's search path.
set(VESK_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/vesk-vpn-gui)
# The project's maintainers, at the domain its application id is named after.
set(VESK_PACKAGE_MAINTAINER "VESK Stormglider maintainers <stormglider@vesk.org>")

# The executable finds the module folder from its own folder, so the
# installed tree may be moved as a whole.
file(RELATIVE_PATH VESK_MODULE_DIR_FROM_BIN
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/vesk-vpn-gui)
set_property(SOURCE src/base/modules.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS VESK_MODULE_DIR_FROM_BIN="${VESK_MODULE_DIR_FROM_BIN}")

install(TARGETS vesk-vpn-gui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(NOT APPLE)
  # Loaded, never run: no executable bit (Debian policy for shared objects).
  install(TARGETS vesk-vpn-gui-gtk vesk-vpn-gui-secret LIBRARY DESTINATION ${VESK_MODULE_DIR}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

install(FILES packaging/${VESK_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/${VESK_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES packaging/icons/${VESK_APP_ID}.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# (The status item's icons are installed beside their build-tree copies.)

# polkit: the action that lets pkexec run the installed executable's
# supervisor role, and the rules file that spares trusted users a password.
# polkitd reads only /usr/share/polkit-1, so these take effect with the
# prefix /usr; the action names the executable where this prefix puts it.
set(VESK_EXEC_PATH ${CMAKE_INSTALL_FULL_BINDIR}/vesk-vpn-gui)
configure_file(packaging/org.vesk.stormglider.policy.in
  ${CMAKE_BINARY_DIR}/packaging/org.vesk.stormglider.policy @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/org.vesk.stormglider.policy
  DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)
install(FILES packaging/50-org.vesk.stormglider.rules DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/rules.d)

# Manual page and changelog, compressed as Debian wants them (-n: no name or
# time stamp, so the same source gives the same bytes).
find_program(GZIP gzip REQUIRED)
set(VESK_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/vesk-vpn-gui)
set(VESK_GZ_FILES)
foreach(pair "vesk-vpn-gui.1|vesk-vpn-gui.1.gz" "changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 src)
  list(GET pair 1 out)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND sh -c "\"$0\" -9nc \"$1\" > \"$2\"" ${GZIP}
      ${CMAKE_SOURCE_DIR}/packaging/${src} ${CMAKE_BINARY_DIR}/packaging/${out}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${src}
    VERBATIM)
  list(APPEND VESK_GZ_FILES ${CMAKE_BINARY_DIR}/packaging/${out})
endforeach()
add_custom_target(vesk_packaging_docs ALL DEPENDS ${VESK_GZ_FILES})
install(FILES ${CMAKE_BINARY_DIR}/packaging/vesk-vpn-gui.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz packaging/copyright DESTINATION ${VESK_DOC_DIR})
# lintian's overrides, each with its reason beside it.
install(FILES packaging/vesk-vpn-gui.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME vesk-vpn-gui)

# ---- the Debian package ------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk-vpn-gui)
set(CPACK_PACKAGE_VERSION ${VESK_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${VESK_PACKAGE_MAINTAINER}")
# The installed binaries are stripped; their debug symbols go to a second
# package, vesk-vpn-gui-dbgsym (a .ddeb), under /usr/lib/debug/.build-id/,
# where gdb and systemd-coredump look them up by the build id the stripped
# binaries keep. CPack splits them off itself (objcopy): stripping at install
# time first would leave it nothing to split.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/dbgsym.cmake)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client for AnyConnect remote-access VPNs")
# The summary above is the synopsis line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"VESK Stormglider keeps a VPN server, a user name and a directory password
(in the desktop keyring) and connects or disconnects with one control,
asking for a one-time code each time. While connected it shows the tunnel's
address, the session time, the transfer rates and the latency.

The tunnel is made by openconnect, run with administrator rights through
polkit (pkexec): local, active members of the sudo or netdev groups connect
without a password, others after an administrator's password. Without
pkexec, sudo and a graphical password prompt are used. The window can be
replaced by any browser with the -serve option.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VESK_PACKAGE_MAINTAINER}")
# The libraries the executable and the window module link come from
# dpkg-shlibdeps; the programs the client runs are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The installed client gets administrator rights through pkexec (polkit);
# sudo with a password dialog is the road where pkexec is missing.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openconnect, vpnc-scripts, pkexec | sudo, zenity | kdialog | ssh-askpass")
# The password lives in a Secret Service keyring on the session bus.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc, default-dbus-session-bus | dbus-session-bus")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
