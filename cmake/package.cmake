# The Debian package (tools/make-package): what `cmake --install` puts under /usr, with its
# dependencies worked out by dpkg-shlibdeps from the shared libraries the programs link.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veldhost)
set(CPACK_PACKAGE_VENDOR "VELDHOST developers")
set(CPACK_PACKAGE_CONTACT "VELDHOST developers <veldhost@example.invalid>" CACHE STRING
  "The package's maintainer, as Name <address>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The long description: lines of at most 79 characters, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION
  "VELDHOST lets a network of transputers use this PC as its disk, screen and\n"
  "keyboard. It resets the network through a B008 link adapter (or an emulated\n"
  "board on a pipe or a socket), sends it its boot file, shows what it writes in\n"
  "an 80x25 console, hands it the keys typed there, and serves its files,\n"
  "environment, command line and program starts until it ends the run.\n"
  "Includes veldnet, a network of emulated transputers, its assembler veldasm,\n"
  "veldocc, a compiler for the transputer's own parallel language, and\n"
  "veldpeer, a scripted stand-in for a network.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package installs under the prefix the build was configured for, which tools/make-package
# sets to /usr: the program looks for its window console module there.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
