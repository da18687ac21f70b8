# What `cmake --install` puts where, and the Debian package `cpack -G DEB` builds from it:
#   /usr/bin/vtxflash, /usr/bin/vtxflash-gui
#   /usr/libexec/vtxflash/vtx-emulator            (a test tool: not on a user's PATH)
#   /usr/share/applications/vtxflash-gui.desktop, the hicolor SVG icon, the AppStream metainfo
#   /usr/share/man/man1/{vtxflash,vtxflash-gui,vtx-emulator}.1.gz (packaging/*.1)
#   /usr/share/bash-completion/completions/vtxflash (from vtxflash's --help)
#   /usr/share/doc/vtxflash/copyright and changelog.gz
include(GNUInstallDirs)

set(VTX_PACKAGE_MAINTAINER "VTX7740 firmware tools developers <vtxflash@localhost>"
    CACHE STRING "The Maintainer field of the Debian package")
set(VTX_APPSTREAM_ID "org.vtx7740.VtxflashGui" CACHE STRING "The AppStream component id")

# The manual pages are written as pages (packaging/*.1, the version filled in); a test keeps
# vtxflash(1) in step with the options the program accepts. The completion is made from the
# built program's help at build time.
set(generated ${CMAKE_BINARY_DIR}/packaging)
set(man_pages)
foreach(program vtxflash vtxflash-gui vtx-emulator)
  set(page ${generated}/man/${program}.1)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${program}.1 ${page} @ONLY)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND gzip -9nc ${page} > ${page}.gz
    DEPENDS ${page}
    VERBATIM)
  list(APPEND man_pages ${page}.gz)
endforeach()
add_custom_command(
  OUTPUT ${generated}/completion/vtxflash
  COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}/completion
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/completion.sh $<TARGET_FILE:vtxflash>
          > ${generated}/completion/vtxflash
  DEPENDS vtxflash ${CMAKE_SOURCE_DIR}/scripts/completion.sh
  VERBATIM)
add_custom_target(packaging_files ALL DEPENDS ${man_pages} ${generated}/completion/vtxflash)
configure_file(${CMAKE_SOURCE_DIR}/packaging/vtxflash-gui.metainfo.xml
               ${generated}/${VTX_APPSTREAM_ID}.metainfo.xml @ONLY)

install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${generated}/completion/vtxflash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vtxflash-gui.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${generated}/${VTX_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog ${generated}/changelog @ONLY)
add_custom_command(
  OUTPUT ${generated}/changelog.gz
  COMMAND gzip -9nc ${generated}/changelog > ${generated}/changelog.gz
  DEPENDS ${generated}/changelog
  VERBATIM)
add_custom_target(packaging_changelog ALL DEPENDS ${generated}/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${generated}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vtxflash)
# The machine's configuration, every key commented with its default: a conffile, so an
# administrator's changes stay over upgrades.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vtxflash.conf DESTINATION /etc/vtxflash)
# A station as a service: vtxflash-station@NAME runs [station NAME] of the configuration.
install(FILES "${CMAKE_SOURCE_DIR}/packaging/vtxflash-station@.service"
        DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vtxflash)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware tools for VTX7740 storage bridges")
# The extended description, under the summary; cpack indents each line.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "vtxflash reads the version of VTX7740 storage bridges, backs up their\n"
       "flash and updates their firmware, one bridge or many at once: with a\n"
       "backup, writing only what differs and verifying every sector.\n"
       "vtxflash-gui is its window. Disks are only ever read: commands travel to\n"
       "the bridge as sector reads.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VTX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Libraries from dpkg-shlibdeps; sudo and setfacl for the access grant.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "sudo, acl")
# A user opens disks through udisks2 where it runs (polkit decides, on the system bus); the
# completion needs bash-completion's loader.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "udisks2, polkitd, dbus, bash-completion, qt6-translations-l10n")
set(CPACK_STRIP_FILES ON)
# postrm's purge removes the machine's record; conffiles names the configuration.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postrm
    ${CMAKE_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
