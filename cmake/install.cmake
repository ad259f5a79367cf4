# What `cmake --install` puts where (under CMAKE_INSTALL_PREFIX, /usr/local unless told).

install(TARGETS veldhost veldpeer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The network emulator and the assembler, in the trees that have them.
foreach(tool veldnet veldasm)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The manual page, compressed as Debian keeps its manual pages.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/man/veldhost.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
  COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${PROJECT_SOURCE_DIR}/doc/veldhost.1
          > ${CMAKE_BINARY_DIR}/man/veldhost.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/veldhost.1
  VERBATIM)
add_custom_target(manual ALL DEPENDS ${CMAKE_BINARY_DIR}/man/veldhost.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/man/veldhost.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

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

# The desktop: the icon in the hicolor theme and an entry that opens the window console.
install(FILES server/veldhost.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
install(FILES server/veldhost.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The compiler, its library (found by #USE beside the program, under share/veldhost/veldocc)
# and its manual page.
if(TARGET veldocc)
  install(TARGETS veldocc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(DIRECTORY compiler/lib/ DESTINATION ${CMAKE_INSTALL_DATADIR}/veldhost/veldocc
    FILES_MATCHING PATTERN *.occ)
  install(FILES compiler/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME veldocc.md)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/man/veldocc.1.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${PROJECT_SOURCE_DIR}/doc/veldocc.1
            > ${CMAKE_BINARY_DIR}/man/veldocc.1.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/doc/veldocc.1
    VERBATIM)
  add_custom_target(manual_veldocc ALL DEPENDS ${CMAKE_BINARY_DIR}/man/veldocc.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/man/veldocc.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
