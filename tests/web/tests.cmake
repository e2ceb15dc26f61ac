# The panel page's tests: the type check, the Vitest suite and the end-to-end runs in
# Debian's chromium against the built page (screenshots land in the build folder).
set(web_dir ${PROJECT_SOURCE_DIR}/web)

add_test(NAME web.typecheck
  COMMAND ${KESTROVA_NODE} node_modules/typescript/bin/tsc --noEmit -p .
  WORKING_DIRECTORY ${web_dir})
add_test(NAME web.vitest
  COMMAND ${KESTROVA_NODE} node_modules/vitest/vitest.mjs run
  WORKING_DIRECTORY ${web_dir})
add_test(NAME web.e2e
  COMMAND ${KESTROVA_NODE} e2e/run.mjs --dist ${KESTROVA_WEB_DIST}
    --shots ${CMAKE_BINARY_DIR}/web/screenshots
  WORKING_DIRECTORY ${web_dir})
set_tests_properties(web.typecheck web.vitest web.e2e PROPERTIES LABELS web TIMEOUT 900)
