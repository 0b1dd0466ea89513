# The Debian package of the program (CPack DEB): the binary in /usr/bin, the desktop entry, the icon
# in the hicolor theme (scalable SVG and a 128 x 128 PNG rendered here), the runtime libraries found
# by dpkg-shlibdeps. Included at the end of the top CMakeLists.txt: include(HalvernPackaging)
#
# scripts/package makes the release package from a Release build folder of its own; a package from
# a development build trusts the dev vendor's throwaway CA and must not leave this machine.
include_guard(GLOBAL)

# A macro, so that the CPACK_ variables land in the top directory's scope, where include(CPack) reads them.
macro(halvern_packaging)
  if(NOT TARGET halvern)
    message(FATAL_ERROR "HalvernPackaging: the halvern target does not exist")
  endif()

  set(HALVERN_PACKAGE_MAINTAINER "Halvern maintainers <halvern@localhost>"
      CACHE STRING "Maintainer field of the Debian package")

  # The PNG is rendered from the one committed SVG, so the two sizes never drift apart.
  find_program(HALVERN_RSVG_CONVERT rsvg-convert REQUIRED)
  set(halvern_package_dir ${CMAKE_BINARY_DIR}/packaging)
  set(halvern_icon_svg ${PROJECT_SOURCE_DIR}/context/icon/halvern.svg)
  set(halvern_icon_png ${halvern_package_dir}/halvern-128.png)
  add_custom_command(
    OUTPUT ${halvern_icon_png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${halvern_package_dir}
    COMMAND ${HALVERN_RSVG_CONVERT} --width 128 --height 128 --keep-aspect-ratio --format png
            --output ${halvern_icon_png} ${halvern_icon_svg}
    DEPENDS ${halvern_icon_svg}
    COMMENT "Rendering the 128 x 128 package icon"
    VERBATIM)
  add_custom_target(halvern_package_icon ALL DEPENDS ${halvern_icon_png})

  install(TARGETS halvern RUNTIME DESTINATION bin)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/halvern.desktop DESTINATION share/applications)
  install(FILES ${halvern_icon_svg} DESTINATION share/icons/hicolor/scalable/apps RENAME halvern.svg)
  install(FILES ${halvern_icon_png} DESTINATION share/icons/hicolor/128x128/apps RENAME halvern.png)

  if(NOT HALVERN_EXTRA_CA_FILE STREQUAL "" OR HALVERN_WEBDRIVER)
    message(STATUS "HalvernPackaging: this build trusts an extra CA or lets WebDriver drive it; "
                   "its package is for development only (scripts/package makes release packages)")
  endif()

  execute_process(COMMAND dpkg --print-architecture
                  OUTPUT_VARIABLE halvern_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE arch_result)
  if(NOT arch_result EQUAL 0 OR halvern_deb_arch STREQUAL "")
    set(halvern_deb_arch amd64)
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME halvern)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_VENDOR "Ostwick")
  set(CPACK_PACKAGE_CONTACT "${HALVERN_PACKAGE_MAINTAINER}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Installs your organisation's client certificates")
  string(CONCAT CPACK_PACKAGE_DESCRIPTION
      "Halvern signs you in to your organisation's certificate service, lists the client certificates it "
      "offers you and installs them in your NSS certificate database, where Chromium and other NSS programs "
      "find them. It removes them again after twelve hours.")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})

  set(CPACK_DEBIAN_PACKAGE_NAME halvern)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${halvern_deb_arch})
  set(CPACK_DEBIAN_FILE_NAME "halvern_${PROJECT_VERSION}_${halvern_deb_arch}.deb")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALVERN_PACKAGE_MAINTAINER}")
  # The libraries the binary links (GTK, WebKitGTK with its web process, NSS, curl, ...), as
  # dpkg-shlibdeps reads them from the binary.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "hicolor-icon-theme")
  # The updater hands verified packages to "pkexec apt-get install -y"; without pkexec only updates fail.
  # Without a Secret Service the master key falls back to a 0600 file, so the keyring is only suggested.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  include(CPack)
endmacro()

# Included before the program's target is defined (for instance as CMAKE_PROJECT_INCLUDE), the
# package is described once the top directory has been read.
if(TARGET halvern)
  halvern_packaging()
else()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL halvern_packaging)
endif()
