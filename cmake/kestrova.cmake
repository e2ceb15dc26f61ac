# Helpers shared by the project's CMakeLists files.

# kestrova_library(<target> <folder> [LIBS ...]): one library from <folder>/include and
# <folder>/src (every .cpp below src), warnings on.
function(kestrova_library target folder)
  cmake_parse_arguments(ARG "" "" "LIBS;PRIVATE_LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/src/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${folder}/include)
  target_compile_options(${target} PRIVATE ${KESTROVA_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# Every platform layer library adds itself here, so the application and the tests can link
# all of them without knowing their names.
define_property(GLOBAL PROPERTY KESTROVA_PLATFORM_LIBS
  BRIEF_DOCS "platform layer libraries" FULL_DOCS "platform layer libraries")
function(kestrova_platform_layer target)
  set_property(GLOBAL APPEND PROPERTY KESTROVA_PLATFORM_LIBS ${target})
endfunction()

# kestrova_export_nothing(<pkg-config target>): GTK's pkg-config data (through gmodule) has
# every program export all its symbols, for plug-ins that look up handlers by name. Ours loads
# none, and an exported symbol is bound in place of a library's own copy of the same inline
# code: JavaScriptCore's shared_ptr releases then ran the program's copy, built with other
# options (under the sanitizers, checks that cannot hold for a library built without type
# information). So the programs export nothing.
function(kestrova_export_nothing target)
  get_target_property(options ${target} INTERFACE_LINK_OPTIONS)
  if(options)
    list(REMOVE_ITEM options "-Wl,--export-dynamic")
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
  endif()
endfunction()
