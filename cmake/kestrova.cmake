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
