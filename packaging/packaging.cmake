# Installation and the Debian package.
#
#   cmake --install build [--prefix DIR]   boardctl and boardsim into bin/, their
#                                          man pages into share/man/man1/, the
#                                          bash completion into
#                                          share/bash-completion/completions/
#                                          boardline into bin/ and the boardctl
#                                          Python module into
#                                          lib/python3/dist-packages/
#   cd build && cpack -G DEB               boardctl_<version>_<arch>.deb
#
# The package's version is the project's version, which is also the one the
# tool prints (src/base gets it from here) and the changelog's newest entry.
include(GNUInstallDirs)

set(BOARDCTL_PACKAGE_MAINTAINER "boardctl developers <boardctl@users.noreply.github.com>"
    CACHE STRING "Maintainer of the Debian package and its changelog: name <address>")
# A build tree configured before the project named its maintainer still holds
# the old placeholder in its cache: give it the project's default.
if(BOARDCTL_PACKAGE_MAINTAINER STREQUAL "boardctl maintainers <boardctl@example.org>")
  set(BOARDCTL_PACKAGE_MAINTAINER "boardctl developers <boardctl@users.noreply.github.com>"
      CACHE STRING "Maintainer of the Debian package and its changelog: name <address>" FORCE)
endif()

configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog
               @ONLY)

# Man pages and the changelog go out compressed, as Debian ships them. They
# are made whenever boardctl is, so that an install after building only the
# programs finds them.
set(compressed_docs)
set(man_pages ${CMAKE_SOURCE_DIR}/docs/man/boardctl.1 ${CMAKE_SOURCE_DIR}/docs/man/boardsim.1)
if(EXISTS ${CMAKE_SOURCE_DIR}/docs/man/boardline.1)
  list(APPEND man_pages ${CMAKE_SOURCE_DIR}/docs/man/boardline.1)
endif()
foreach(source IN ITEMS ${man_pages} ${CMAKE_BINARY_DIR}/packaging/changelog)
  get_filename_component(name ${source} NAME)
  set(output ${CMAKE_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(
    OUTPUT ${output}
    # -n leaves the name and time stamp out, so the same text gives the same bytes.
    COMMAND gzip -9n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  list(APPEND compressed_docs ${output})
endforeach()
add_custom_target(boardctl_docs DEPENDS ${compressed_docs})
add_dependencies(boardctl boardctl_docs)

install(TARGETS boardctl boardsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
list(TRANSFORM man_pages REPLACE "^.*/([^/]+)$" "${CMAKE_BINARY_DIR}/packaging/\\1.gz")
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# boardline and the boardctl module it runs on (pure Python, standard library
# only). lib/python3/dist-packages is where Debian's python3 of every version
# looks for modules of the system's packages: the .deb's /usr/lib/python3/...
# is on its path; under another prefix boardline finds the module from where
# it is itself, and `import boardctl` needs PYTHONPATH (or pip, python/).
set(BOARDCTL_PYTHON_DIR lib/python3/dist-packages
    CACHE STRING "Where the boardctl Python module is installed, under the prefix")
# The operator's page (boardline --http) is served from page_assets/ beside the module.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/boardctl DESTINATION ${BOARDCTL_PYTHON_DIR}
        FILES_MATCHING PATTERN "*.py" REGEX "/page_assets/[^/]+\\.(html|js|css)$"
        PATTERN "__pycache__" EXCLUDE)
# Installed, boardline runs under the system's python3, not under whichever
# python3 comes first on a user's PATH, and takes the module installed with
# it first, under any prefix.
set(BOARDCTL_PYTHON3 /usr/bin/python3
    CACHE FILEPATH "The python3 the installed boardline runs under")
file(RELATIVE_PATH boardline_to_module /prefix/${CMAKE_INSTALL_BINDIR}
     /prefix/${BOARDCTL_PYTHON_DIR})
set(boardline_module_path "import os as _os, sys as _sys; _sys.path.insert(0, _os.path.normpath(\
_os.path.join(_os.path.dirname(_os.path.realpath(__file__)), '${boardline_to_module}')))  # its module")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/boardline
  COMMAND sed -e "1s|^#!.*|#!${BOARDCTL_PYTHON3}|" -e "1a ${boardline_module_path}"
          ${CMAKE_SOURCE_DIR}/python/boardline > ${CMAKE_BINARY_DIR}/packaging/boardline
  DEPENDS ${CMAKE_SOURCE_DIR}/python/boardline
  COMMENT "Setting boardline's interpreter"
  VERBATIM)
add_custom_target(boardline_script DEPENDS ${CMAKE_BINARY_DIR}/packaging/boardline)
add_dependencies(boardctl boardline_script)
install(PROGRAMS ${CMAKE_BINARY_DIR}/packaging/boardline DESTINATION ${CMAKE_INSTALL_BINDIR})
# bash-completion loads a command's completion from the file named after it.
install(FILES ${CMAKE_SOURCE_DIR}/completion/boardctl.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME boardctl)
if(EXISTS ${CMAKE_SOURCE_DIR}/completion/boardline.bash)
  install(FILES ${CMAKE_SOURCE_DIR}/completion/boardline.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME boardline)
endif()
# The licence (MIT) in Debian's machine-readable form, where Debian looks for
# it: /usr/share/doc/boardctl/copyright.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME boardctl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${BOARDCTL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "update and maintain a board's controller over a serial port")
# Debian shows the long description as it stands: lines under 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "boardctl talks over one serial port to the controller of an embedded board\n"
  "(a microcontroller, a serial DataFlash and two FPGAs). It updates the\n"
  "microcontroller firmware from Intel HEX or raw images, optionally after\n"
  "writing FPGA images into DataFlash, reads and writes DataFlash, marks the\n"
  "code as a beta or production build, and runs scripts of register writes\n"
  "and console commands.\n"
  "\n"
  "boardsim, shipped beside it, simulates the board on a pseudo-terminal, so\n"
  "that every job can be tried without hardware.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BOARDCTL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time dependencies (libc, libstdc++, libgcc) are read off the
# binaries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# boardline and the module are Python 3; boardline's engine is GNU parallel,
# and a station's boards are reached with ssh.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.9)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "parallel, openssh-client")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
