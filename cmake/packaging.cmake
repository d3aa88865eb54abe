# Packages a Linux user installs: a Debian package (the executable and the shipped web app under
# /usr/lib/tovisk, `tovisk` on the PATH, the desktop entry with the scheme handler, the icon and
# the AppStream metadata) and a portable archive to unpack anywhere. `make package` builds both.
set(TOVISK_PACKAGE_UI_DIR "${CMAKE_SOURCE_DIR}/tools/devservice/webapp" CACHE PATH
  "The built web app shipped beside the executable (a folder with index.html and assets/)")
set(TOVISK_PACKAGE_MAINTAINER "Tovisk <build@tovisk.app>" CACHE STRING "Maintainer of the packages")

set(pkg_dir "${CMAKE_CURRENT_SOURCE_DIR}/packaging")

install(TARGETS tovisk RUNTIME DESTINATION lib/tovisk)
install(DIRECTORY "${TOVISK_PACKAGE_UI_DIR}/" DESTINATION lib/tovisk/ui)
# The executable finds its web app beside its real path, so the PATH entry is a link.
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../lib/tovisk/tovisk \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/tovisk\" SYMBOLIC)
")
install(FILES "${pkg_dir}/com.tovisk.app.desktop" DESTINATION share/applications)
install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/ui-chrome/icon.png"
        DESTINATION share/icons/hicolor/128x128/apps RENAME com.tovisk.app.png)
install(FILES "${pkg_dir}/com.tovisk.app.metainfo.xml" DESTINATION share/metainfo)
install(FILES "${pkg_dir}/copyright" DESTINATION share/doc/tovisk)
configure_file("${pkg_dir}/changelog" "${CMAKE_CURRENT_BINARY_DIR}/changelog" @ONLY)
add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz"
  COMMAND gzip -9 -n -c "${CMAKE_CURRENT_BINARY_DIR}/changelog" > "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz"
  DEPENDS "${pkg_dir}/changelog" VERBATIM)
add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/tovisk.1.gz"
  COMMAND gzip -9 -n -c "${pkg_dir}/tovisk.1" > "${CMAKE_CURRENT_BINARY_DIR}/tovisk.1.gz"
  DEPENDS "${pkg_dir}/tovisk.1" VERBATIM)
add_custom_target(tovisk_package_docs ALL
  DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz" "${CMAKE_CURRENT_BINARY_DIR}/tovisk.1.gz")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/changelog.gz" DESTINATION share/doc/tovisk)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/tovisk.1.gz" DESTINATION share/man/man1)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tovisk")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TOVISK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop shell of the Tovisk app builder")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tovisk.app")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tovisk Desktop shows the Tovisk web app in its own window, signs in through
the browser, runs builds on this computer with the coding agent, and adds a
tray icon, notifications and the tovisk: link handler.")
# The libraries come from the executable's own links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# git runs the build steps; a notification service and a tray host are the desktop's.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "git")
set(CPACK_PACKAGE_FILE_NAME "tovisk_${PROJECT_VERSION}_amd64")
include(CPack)

# The portable archive: tovisk-<version>/ with the executable, ui/ and the icon.
set(portable_name "tovisk-${PROJECT_VERSION}")
set(portable_stage "${CMAKE_CURRENT_BINARY_DIR}/portable")
add_custom_target(portable
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${portable_stage}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${portable_stage}/${portable_name}"
  COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:tovisk>" "${portable_stage}/${portable_name}/tovisk"
  COMMAND strip "${portable_stage}/${portable_name}/tovisk"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${TOVISK_PACKAGE_UI_DIR}" "${portable_stage}/${portable_name}/ui"
  COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_CURRENT_SOURCE_DIR}/ui-chrome/icon.png" "${portable_stage}/${portable_name}/tovisk.png"
  COMMAND ${CMAKE_COMMAND} -E chdir "${portable_stage}"
          tar --owner=0 --group=0 --numeric-owner -czf "${CMAKE_CURRENT_BINARY_DIR}/${portable_name}-linux-x86_64.tar.gz" "${portable_name}"
  DEPENDS tovisk
  COMMENT "Portable archive ${portable_name}-linux-x86_64.tar.gz"
  VERBATIM)
