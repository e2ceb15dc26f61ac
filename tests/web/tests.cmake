# The panel page's tests: the type check, the Vitest suite and the end-to-end runs against the
# built page, in Debian's chromium and in WebKitGTK (screenshots land in the build folder).
set(web_dir ${PROJECT_SOURCE_DIR}/web)
set(web_e2e ${KESTROVA_NODE} e2e/run.mjs --dist ${KESTROVA_WEB_DIST} --shots ${CMAKE_BINARY_DIR}/web/screenshots)

add_test(NAME web.typecheck
  COMMAND ${KESTROVA_NODE} node_modules/typescript/bin/tsc --noEmit -p .
  WORKING_DIRECTORY ${web_dir})
add_test(NAME web.vitest
  COMMAND ${KESTROVA_NODE} node_modules/vitest/vitest.mjs run
  WORKING_DIRECTORY ${web_dir})
add_test(NAME web.e2e
  COMMAND ${web_e2e} --suite screens
  WORKING_DIRECTORY ${web_dir})
set_tests_properties(web.typecheck web.vitest PROPERTIES LABELS web TIMEOUT 900)
set_tests_properties(web.e2e PROPERTIES LABELS web TIMEOUT 1800)

# The layout of every screen and dialog in WebKitGTK, the engine the panel shows the page in
# (each run on a virtual display of its own), one test a language (the page's eight) so that
# they run side by side; a language no case is named after fails the run. Every view is saved
# as a screenshot, light and dark, and every screen is gone round with the keyboard. A run
# takes two minutes on a quiet machine and seven with the machine loaded about four times
# over; the limit only has to hold when it is busier still.
foreach(language en es fr de it pt tr ja)
  add_test(NAME web.layout.${language}
    COMMAND ${web_e2e} --suite layout --engine webkit --filter "(${language})"
    WORKING_DIRECTORY ${web_dir})
  set_tests_properties(web.layout.${language} PROPERTIES LABELS web TIMEOUT 1800)
endforeach()

# The addresses the page opens, read from its sources, against the program's URL opener.
add_executable(web_opener_scope ${CMAKE_CURRENT_LIST_DIR}/opener_scope_test.cpp)
target_link_libraries(web_opener_scope PRIVATE kestrova_app_config GTest::gtest_main)
target_compile_options(web_opener_scope PRIVATE ${KESTROVA_WARNINGS})
target_compile_definitions(web_opener_scope PRIVATE KESTROVA_NODE="${KESTROVA_NODE}" KESTROVA_WEB_DIR="${web_dir}")
add_test(NAME web.opener_scope COMMAND web_opener_scope)
set_tests_properties(web.opener_scope PROPERTIES LABELS web TIMEOUT 300)
