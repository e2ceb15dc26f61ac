# Part of `cmake --install`: the menu entry for packagers, in <prefix>/share/applications, whose
# command is the installed bundle's program. Runs with `desktop_entry` (the entry's template)
# and `bundle_install_dir` (the bundle, relative to the prefix) set.
set(program "${CMAKE_INSTALL_PREFIX}/${bundle_install_dir}/Contents/MacOS/kestrova")
# The path stands in the entry as it is, so it may hold none of the characters that the entry's
# command line would have to quote.
if(NOT program MATCHES "^/[A-Za-z0-9/._+-]+$")
  message(FATAL_ERROR "The menu entry cannot name the program ${program}: install to a prefix of letters, digits and /._+-")
endif()
file(READ "${desktop_entry}" entry)
string(REGEX REPLACE "\nExec=[^\n]*" "\nTryExec=${program}\nExec=${program}" entry "${entry}")
set(written "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/dalvene.zaviri.kestrova.desktop")
message(STATUS "Installing: ${written}")
file(WRITE "${written}" "${entry}")
