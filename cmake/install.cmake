# What `cmake --install` puts where (under CMAKE_INSTALL_PREFIX, /usr/local unless told).

# The programs, each with its manual page doc/PROGRAM.1, compressed as Debian keeps its manual
# pages. A program that this tree does not build is left out.
set(VELDHOST_PROGRAMS veldhost veldpeer veldnet veldasm)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(manual_pages)
foreach(program ${VELDHOST_PROGRAMS})
  if(NOT TARGET ${program})
    continue()
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(page ${PROJECT_SOURCE_DIR}/doc/${program}.1)
  if(EXISTS ${page})
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/man/${program}.1.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${page} > ${CMAKE_BINARY_DIR}/man/${program}.1.gz
      DEPENDS ${page}
      VERBATIM)
    list(APPEND manual_pages ${CMAKE_BINARY_DIR}/man/${program}.1.gz)
  endif()
endforeach()
add_custom_target(manual ALL DEPENDS ${manual_pages})
install(FILES ${manual_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package's own documents: the copyright file, the changelog (compressed, its first entry
# the project's version) and what lintian is told about the package.
file(STRINGS ${PROJECT_SOURCE_DIR}/doc/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^veldhost \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "doc/changelog begins '${changelog_top}', not with version ${PROJECT_VERSION}")
endif()
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
  COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${PROJECT_SOURCE_DIR}/doc/changelog
          > ${CMAKE_BINARY_DIR}/doc/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.gz)
install(FILES doc/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES doc/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME veldhost)

# The examples, runnable from a copy of the examples folder as from the source and build trees:
# the demo network, and each example program with its sources, its assembled boot file and its
# listing.
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  PATTERN CMakeLists.txt EXCLUDE
  PATTERN .gitattributes EXCLUDE)
install(DIRECTORY ${CMAKE_BINARY_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  FILES_MATCHING PATTERN *.btl PATTERN *.lst
  PATTERN CMakeFiles EXCLUDE)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES tools/veldpeer/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME veldpeer.md)

# The desktop: the icon in the hicolor theme and an entry that opens the window console on a
# configuration file; where the emulated network is built, a second entry that boots the keys
# example on it, through a script that runs it from a copy.
install(FILES server/veldhost.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
install(FILES server/veldhost.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
if(TARGET veldnet)
  set(VELDHOST_EXAMPLE_SCRIPT ${CMAKE_INSTALL_PREFIX}/lib/veldhost/veldhost-example)
  configure_file(server/veldhost-example.sh.in ${CMAKE_BINARY_DIR}/desktop/veldhost-example @ONLY)
  configure_file(server/veldhost-example.desktop.in
                 ${CMAKE_BINARY_DIR}/desktop/veldhost-example.desktop @ONLY)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/desktop/veldhost-example DESTINATION lib/veldhost)
  install(FILES ${CMAKE_BINARY_DIR}/desktop/veldhost-example.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()
