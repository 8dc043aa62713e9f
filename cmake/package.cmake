# The executable's version, its Windows version resource, and the Debian
# package that installs it as /usr/bin/quayline (cpack in the build folder):
# a small script there runs the program with its pairing file in the player's
# own configuration folder, since the folder beside a packaged program is not
# the player's to write.
target_compile_definitions(quayline PRIVATE QUAYLINE_VERSION="${PROJECT_VERSION}")

if(WIN32)
  configure_file("${PROJECT_SOURCE_DIR}/src/platform/windows/version.rc.in" "${PROJECT_BINARY_DIR}/version.rc" @ONLY)
  target_sources(quayline PRIVATE "${PROJECT_BINARY_DIR}/version.rc")
  return()
endif()

if(QUAYLINE_DIST)
  # Keeps the executable within glibc 2.35 (see the file).
  target_sources(quayline PRIVATE "${PROJECT_SOURCE_DIR}/packaging/linux/arc4random.cpp")
  target_link_options(quayline PRIVATE -Wl,--wrap=arc4random)
endif()

include(GNUInstallDirs)
install(TARGETS quayline RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quayline)
install(PROGRAMS packaging/linux/quayline.sh DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME quayline)
install(FILES packaging/README.txt DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian keeps a package's licence in /usr/share/doc/<package>/copyright.
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
# Opens quayline://start links (x-scheme-handler/quayline) in a terminal.
install(FILES packaging/linux/quayline.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quayline)
set(CPACK_PACKAGE_VENDOR Quayline)
set(CPACK_PACKAGE_CONTACT "Quayline maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local bridge that lets a game page in the browser play on Minecraft Java Edition servers")
set(CPACK_PACKAGE_DESCRIPTION "Quayline serves http://127.0.0.1:25580 to the browser on this computer and relays a paired game page's WebSocket to a Minecraft Java Edition server on the internet.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The package's dependencies (libc6 only, with the version the binary needs)
# come from the binary itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
