# Lays out the desktop's files of the program under TQ_PREFIX (with $ENV{DESTDIR} in
# front): the desktop entry, the icons in the hicolor theme's sizes rendered from the
# product mark, the AppStream metainfo, the man page and the licences. Run by `cmake
# --install`, and on its own by scripts/release for the per-user installer:
#
#   cmake -DTQ_SOURCE_DIR=<checkout> -DTQ_PREFIX=<folder> -P cmake/install_desktop.cmake
if(NOT TQ_SOURCE_DIR OR NOT TQ_PREFIX)
  message(FATAL_ERROR "install_desktop.cmake needs TQ_SOURCE_DIR and TQ_PREFIX")
endif()
set(_packaging "${TQ_SOURCE_DIR}/packaging/linux")
set(_share "$ENV{DESTDIR}${TQ_PREFIX}/share")
set(_id dev.tessavel.quorvan)

# Found on PATH: the per-user installer puts its own path in.
set(TQ_EXEC tessavel-quorvan)
configure_file("${_packaging}/${_id}.desktop.in" "${_share}/applications/${_id}.desktop" @ONLY)
# Copied, not installed with file(INSTALL), which would put DESTDIR in front a second time.
configure_file("${_packaging}/${_id}.metainfo.xml" "${_share}/metainfo/${_id}.metainfo.xml" COPYONLY)
configure_file("${_packaging}/copyright" "${_share}/doc/tessavel-quorvan/copyright" COPYONLY)

find_program(_rsvg rsvg-convert)
if(NOT _rsvg)
  message(FATAL_ERROR "rsvg-convert (Debian package librsvg2-bin) is needed to render the icons")
endif()
set(_mark "${TQ_SOURCE_DIR}/web/public/app-mark.svg")
foreach(_size 16 22 24 32 48 64 128 256 512)
  set(_folder "${_share}/icons/hicolor/${_size}x${_size}/apps")
  file(MAKE_DIRECTORY "${_folder}")
  execute_process(COMMAND "${_rsvg}" -w ${_size} -h ${_size} -o "${_folder}/${_id}.png" "${_mark}"
                  RESULT_VARIABLE _failed)
  if(_failed)
    message(FATAL_ERROR "rsvg-convert could not render the ${_size} pixel icon")
  endif()
endforeach()
configure_file("${_mark}" "${_share}/icons/hicolor/scalable/apps/${_id}.svg" COPYONLY)

# Compressed as Debian keeps man pages: gzip at its best, without a name or time stamp.
file(MAKE_DIRECTORY "${_share}/man/man1")
execute_process(COMMAND gzip -9nc "${_packaging}/tessavel-quorvan.1"
                OUTPUT_FILE "${_share}/man/man1/tessavel-quorvan.1.gz" RESULT_VARIABLE _failed)
if(_failed)
  message(FATAL_ERROR "gzip could not compress the man page")
endif()
