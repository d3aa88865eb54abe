# Packages a Linux user installs: a Debian package (the executable and the shipped web app under
# /usr/lib/tovisk, `tovisk` on the PATH, the desktop entry with the scheme handler, the icon and
# the AppStream metadata) and a portable archive to unpack anywhere. `make package` builds both.
set(TOVISK_PACKAGE_UI_DIR "${CMAKE_SOURCE_DIR}/tools/devservice/webapp" CACHE PATH
  "The built web app shipped beside the executable (a folder with index.html and assets/)")
set(TOVISK_PACKAGE_MAINTAINER "Tovisk <build@tovisk.app>" CACHE STRING "Maintainer of the packages")

set(pkg_dir "${CMAKE_CURRENT_SOURCE_DIR}/packaging")

# What the executable needs beyond a stock Debian 12 desktop (GNOME, Xfce or KDE; the lists are
# tests/e2e/fixtures/desktop-libraries, made by scripts/desktop-libraries.sh) travels with it:
# - Boost.URL is on no desktop: it is linked in (the Boost licence allows it; Debian ships the .a).
# - libdbusmenu-glib is not on KDE: the portable archive carries it in lib/, found through the
#   executable's $ORIGIN/lib search path; it is LGPL, so it stays a library a user can replace.
#   The Debian package depends on it instead (the install drops the search path).
# WebKitGTK stays the system's; the archive's launcher names its package when it is missing.
get_target_property(boost_url_shared Boost::url IMPORTED_LOCATION_RELEASE)
get_filename_component(boost_url_dir "${boost_url_shared}" DIRECTORY)
if(NOT EXISTS "${boost_url_dir}/libboost_url.a")
  message(FATAL_ERROR "libboost_url.a not found beside ${boost_url_shared}: install libboost-url1.81-dev")
endif()
set_target_properties(Boost::url PROPERTIES IMPORTED_LOCATION_RELEASE "${boost_url_dir}/libboost_url.a")
get_target_property(boost_url_definitions Boost::url INTERFACE_COMPILE_DEFINITIONS)
list(REMOVE_ITEM boost_url_definitions BOOST_URL_DYN_LINK)
set_target_properties(Boost::url PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${boost_url_definitions}")
# The search path is given to the linker as written: CMake's own build path would end in an empty
# entry, which the loader reads as the current folder.
# The executable is linked with the search path it ships with: a build path that differs from it
# would end in an empty entry (room for the install to rewrite it), which the loader reads as the
# current folder.
set_target_properties(tovisk PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "\$ORIGIN/lib")
find_library(TOVISK_DBUSMENU_LIBRARY NAMES libdbusmenu-glib.so.4 REQUIRED)
find_file(TOVISK_DBUSMENU_COPYRIGHT copyright PATHS /usr/share/doc/libdbusmenu-glib4 NO_DEFAULT_PATH)

install(TARGETS tovisk RUNTIME DESTINATION lib/tovisk)
# The package's libraries are the system's (its dependencies say which): no search path of its own.
install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/tovisk/tovisk\")")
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
# Every command run for a local build starts inside a bubblewrap jail; WebKitGTK already pulls it
# in to sandbox its own processes, but the shell calls it directly.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bubblewrap")
# git runs the build steps; a dictionary checks the spelling in the app's text fields (the engine
# checks in the languages of the user's locale); a notification service and a tray host are the
# desktop's.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "git, hunspell-en-us | hunspell-dictionary")
set(CPACK_PACKAGE_FILE_NAME "tovisk_${PROJECT_VERSION}_amd64")
include(CPack)

# The portable archive: tovisk-<version>/ with the launcher `tovisk`, the shell `tovisk-bin`, the
# libraries of lib/, ui/ and the icon. No links inside: an update refuses an archive with one.
set(portable_name "tovisk-${PROJECT_VERSION}")
set(portable_stage "${CMAKE_CURRENT_BINARY_DIR}/portable")
set(portable_top "${portable_stage}/${portable_name}")
if(TOVISK_DBUSMENU_COPYRIGHT)
  set(dbusmenu_copyright_copy
    COMMAND ${CMAKE_COMMAND} -E copy "${TOVISK_DBUSMENU_COPYRIGHT}" "${portable_top}/lib/libdbusmenu-glib.copyright")
endif()
add_custom_target(portable
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${portable_stage}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${portable_top}/lib"
  COMMAND ${CMAKE_COMMAND} -E copy "${pkg_dir}/tovisk-launcher.sh" "${portable_top}/tovisk"
  COMMAND chmod 0755 "${portable_top}/tovisk"
  COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:tovisk>" "${portable_top}/tovisk-bin"
  COMMAND strip "${portable_top}/tovisk-bin"
  # The library's real file under the name the loader asks for (copy follows the link).
  COMMAND ${CMAKE_COMMAND} -E copy "${TOVISK_DBUSMENU_LIBRARY}" "${portable_top}/lib/libdbusmenu-glib.so.4"
  ${dbusmenu_copyright_copy}
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${TOVISK_PACKAGE_UI_DIR}" "${portable_top}/ui"
  COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_CURRENT_SOURCE_DIR}/ui-chrome/icon.png" "${portable_top}/tovisk.png"
  COMMAND ${CMAKE_COMMAND} -E chdir "${portable_stage}"
          tar --owner=0 --group=0 --numeric-owner -czf "${CMAKE_CURRENT_BINARY_DIR}/${portable_name}-linux-x86_64.tar.gz" "${portable_name}"
  DEPENDS tovisk "${pkg_dir}/tovisk-launcher.sh"
  COMMENT "Portable archive ${portable_name}-linux-x86_64.tar.gz"
  VERBATIM)
