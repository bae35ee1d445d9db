# The native half of the licence notice: the copyright file of each Debian package whose
# library the program links (or builds in, for header-only ones). The web UI's build adds
# the bundled npm packages and writes the whole notice into the page's files
# (third-party-notices.txt), which the About page shows and the installation puts beside
# the program. The notice test checks this list against the libraries the built program
# and window library actually load.
set(TQ_NATIVE_PACKAGES
  # The C and C++ runtimes.
  libc6 libgcc-s1 libstdc++6
  # Linked by the program or its window library.
  libgtk-3-0 libgdk-pixbuf-2.0-0 libglib2.0-0 libwebkit2gtk-4.1-0 libsoup-3.0-0
  libnotify4 libayatana-appindicator3-1 libx11-6 libsecret-1-0
  libcurl4 libssl3 libsecp256k1-1 libidn2-0 libbrotli1 libarchive13 libtomlplusplus3 libfmt9
  # Built in from their headers.
  nlohmann-json3-dev libboost1.81-dev libspdlog-dev)

set(TQ_NATIVE_NOTICE "${CMAKE_BINARY_DIR}/native-notices.txt")

# Adds the rule that writes TQ_NATIVE_NOTICE, in the folder of the build step that uses it.
function(tq_native_notice_rule)
  set(_copyrights)
  foreach(_package IN LISTS TQ_NATIVE_PACKAGES)
    list(APPEND _copyrights "/usr/share/doc/${_package}/copyright")
  endforeach()
  add_custom_command(
    OUTPUT "${TQ_NATIVE_NOTICE}"
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${TQ_NATIVE_NOTICE}" "-DPACKAGES=${TQ_NATIVE_PACKAGES}"
            -P "${CMAKE_SOURCE_DIR}/cmake/native_notice.cmake"
    DEPENDS ${_copyrights} "${CMAKE_SOURCE_DIR}/cmake/native_notice.cmake"
    COMMENT "Collecting the native libraries' licences"
    VERBATIM)
endfunction()
