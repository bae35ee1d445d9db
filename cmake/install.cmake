# `cmake --install`: the executable and its window library in one program folder,
# lib/tessavel-quorvan (the updater replaces both there, side by side), a link to the
# executable in bin, and the desktop's files under share.
set(TQ_PROGRAM_FOLDER lib/tessavel-quorvan)

install(TARGETS tessavel-quorvan RUNTIME DESTINATION ${TQ_PROGRAM_FOLDER})
install(TARGETS tessavel-quorvan-app LIBRARY DESTINATION ${TQ_PROGRAM_FOLDER})
# Relative, so that the tree can be moved (a package is built in a staging folder).
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../${TQ_PROGRAM_FOLDER}/tessavel-quorvan \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/tessavel-quorvan\" SYMBOLIC)
  set(TQ_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(TQ_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_desktop.cmake\")
")
