# The Debian package, made by `cpack -G DEB` in a tree configured with CMAKE_INSTALL_PREFIX=/usr
# (scripts/package does it): the window, both tools, the man page, the desktop entry and icon, the
# shell completions and the Python package for Debian's python3, in velloran_VERSION_ARCH.deb.
# dpkg-shlibdeps finds the libraries' packages; the interpreter the module is built for is named
# here, since no shared library says it.
set(CPACK_PACKAGE_NAME velloran)
set(CPACK_PACKAGE_VENDOR "The Velloran developers")
set(CPACK_PACKAGE_CONTACT "Velloran developers <velloran@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "collect the web addresses found in files")
# The synopsis is the summary above; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Velloran finds the web addresses in text files, web pages, logs and\n"
    "compressed archives with its own regular-expression engine. This package\n"
    "holds the desktop program, the velloran-harvest and velloran-regex tools\n"
    "and the velloran module for Python 3, whose distributed harvest runs on\n"
    "Dask when python3-distributed is installed.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
if(VELLORAN_PYTHON_VERSION)
  math(EXPR _next_minor "${VELLORAN_PYTHON_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "python3 (>= ${VELLORAN_PYTHON_VERSION}), python3 (<< 3.${_next_minor})")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-distributed, python3-fsspec")
endif()

# What Debian asks of every package: its copyright and its changelog, compressed reproducibly.
set(_doc ${CMAKE_INSTALL_DATADIR}/doc/velloran)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9 -n -c ${CMAKE_BINARY_DIR}/packaging/changelog
          > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(velloran_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${_doc})

include(CPack)
