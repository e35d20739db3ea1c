# Install layout (GNUInstallDirs; DESTDIR and CMAKE_INSTALL_PREFIX honoured)
# and the Debian package built from it by CPack.
include(GNUInstallDirs)

set(NOZZLEFETCH_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/nozzlefetch")
set(NOZZLEFETCH_EXAMPLES_DIR "${NOZZLEFETCH_DOC_DIR}/examples")
set(NOZZLEFETCH_LIBEXEC_DIR "${CMAKE_INSTALL_LIBEXECDIR}/nozzlefetch")

# bash-completion's own folder when it is installed, kept relative to the
# prefix so that another prefix still gets a matching folder.
set(bash_completion_dir "${CMAKE_INSTALL_DATADIR}/bash-completion/completions")
pkg_get_variable(BASH_COMPLETION_COMPLETIONSDIR bash-completion completionsdir)
pkg_get_variable(BASH_COMPLETION_DATADIR bash-completion datadir)
if(BASH_COMPLETION_COMPLETIONSDIR AND BASH_COMPLETION_DATADIR)
  cmake_path(IS_PREFIX BASH_COMPLETION_DATADIR "${BASH_COMPLETION_COMPLETIONSDIR}" under_datadir)
  if(under_datadir)
    cmake_path(RELATIVE_PATH BASH_COMPLETION_COMPLETIONSDIR BASE_DIRECTORY "${BASH_COMPLETION_DATADIR}"
               OUTPUT_VARIABLE relative)
    set(bash_completion_dir "${CMAKE_INSTALL_DATADIR}/${relative}")
  else()
    set(bash_completion_dir "${BASH_COMPLETION_COMPLETIONSDIR}")
  endif()
endif()
set(NOZZLEFETCH_BASH_COMPLETION_DIR "${bash_completion_dir}" CACHE PATH
    "Folder for the bash completion script (relative paths are under the prefix)")

# Installed modes come from the rules here, never from the checkout or the
# umask: a clone made under umask 002 has group-writable files and makes
# group-writable folders. install(TARGETS), install(PROGRAMS) and
# install(FILES) give 0755 and 0644 by themselves; folders, CPack's too, and
# the configured service get theirs below.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS nozzlefetch RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

# Manual pages are installed compressed, as Debian policy asks.
set(man_page "${PROJECT_SOURCE_DIR}/doc/nozzlefetch.1")
set(man_page_gz "${PROJECT_BINARY_DIR}/doc/nozzlefetch.1.gz")
add_custom_command(OUTPUT "${man_page_gz}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/doc"
  COMMAND gzip -9n < "${man_page}" > "${man_page_gz}"
  DEPENDS "${man_page}" VERBATIM)
add_custom_target(nozzlefetch_man ALL DEPENDS "${man_page_gz}")
install(FILES "${man_page_gz}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# The Maintainer of the Debian package, who also signs its changelog entry.
set(NOZZLEFETCH_MAINTAINER "nozzlefetch maintainers <nozzlefetch@localhost>" CACHE STRING
    "Maintainer of the Debian package: Name <mail address>")
include(cmake/Maintainer.cmake)
nozzlefetch_check_maintainer("${NOZZLEFETCH_MAINTAINER}")

# copyright (machine-readable format) and changelog.gz, as Debian policy asks
# of every package; installed by a plain install too. The licence text comes
# from LICENSE, the entry for the current version from dist/debian.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" license)
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.*)$")
  message(FATAL_ERROR "LICENSE: no \"Copyright (c) ...\" line followed by the licence text")
endif()
set(copyright "${CMAKE_MATCH_1}")
# In a control-file field every line is indented, and an empty one is " .".
string(STRIP "${CMAKE_MATCH_2}" license_text)
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " license_text " ${license_text}")
configure_file(dist/debian/copyright.in "${PROJECT_BINARY_DIR}/doc/copyright" @ONLY)
configure_file(dist/debian/changelog.in "${PROJECT_BINARY_DIR}/doc/changelog" @ONLY)
set(changelog_gz "${PROJECT_BINARY_DIR}/doc/changelog.gz")
add_custom_command(OUTPUT "${changelog_gz}"
  COMMAND gzip -9n < "${PROJECT_BINARY_DIR}/doc/changelog" > "${changelog_gz}"
  DEPENDS "${PROJECT_BINARY_DIR}/doc/changelog" VERBATIM)
add_custom_target(nozzlefetch_changelog ALL DEPENDS "${changelog_gz}")
install(FILES "${PROJECT_BINARY_DIR}/doc/copyright" "${changelog_gz}"
        DESTINATION "${NOZZLEFETCH_DOC_DIR}")

install(FILES dist/bash-completion/nozzlefetch DESTINATION "${NOZZLEFETCH_BASH_COMPLETION_DIR}")
install(PROGRAMS dist/systemd/with-access-code DESTINATION "${NOZZLEFETCH_LIBEXEC_DIR}")
install(FILES dist/systemd/nozzlefetch@.timer dist/systemd/printer.conf
        DESTINATION "${NOZZLEFETCH_EXAMPLES_DIR}")
# The service names the installed programs by absolute path, so it is made
# when installing, for the prefix actually used (cmake --install --prefix, CPack).
install(CODE "
  set(bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(libexecdir \"${NOZZLEFETCH_LIBEXEC_DIR}\")
  cmake_path(ABSOLUTE_PATH bindir BASE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}\" OUTPUT_VARIABLE NOZZLEFETCH_BIN)
  cmake_path(ABSOLUTE_PATH libexecdir BASE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}\" OUTPUT_VARIABLE NOZZLEFETCH_LIBEXEC)
  string(APPEND NOZZLEFETCH_BIN /nozzlefetch)
  set(examples \"${NOZZLEFETCH_EXAMPLES_DIR}\")
  cmake_path(ABSOLUTE_PATH examples BASE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}\")
  set(unit \"\$ENV{DESTDIR}\${examples}/nozzlefetch@.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/systemd/nozzlefetch@.service.in\" \"\${unit}\" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nozzlefetch)
set(CPACK_PACKAGE_VENDOR nozzlefetch)
set(CPACK_PACKAGE_CONTACT "${NOZZLEFETCH_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mirror a network printer's file store over FTPS")
set(CPACK_PACKAGE_DESCRIPTION
"nozzlefetch copies the whole file store of a network printer (print files,
timelapse videos, logs) to a local folder over FTP with implicit TLS. A second
run fetches only files that are new or changed in size; every download goes
through a NAME.part file renamed into place when complete, and no remote name
can make it write outside the output folder. It shows a full-screen dashboard
or, with --notui, plain log lines, and comes with example systemd units that
mirror a farm of printers from a timer.")
# dpkg reads a description line that starts with "." as a control line.
if("\n${CPACK_PACKAGE_DESCRIPTION}" MATCHES "\n\\.")
  message(FATAL_ERROR "A line of CPACK_PACKAGE_DESCRIPTION starts with \".\"")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Runtime dependencies are read from the binary by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A cross build (cmake/toolchain-*.cmake) is packaged for its target, not for
# the machine that built it.
if(NOZZLEFETCH_CROSS_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${NOZZLEFETCH_CROSS_DEB_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
