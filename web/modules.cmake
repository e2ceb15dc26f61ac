# Runs `npm ci` in the page's folder unless node_modules was installed from the current lock
# file (the same stamp scripts/setup writes). Usage: cmake -DNPM=<npm> -DWEB_DIR=<dir> -P modules.cmake
set(stamp ${WEB_DIR}/node_modules/.kestrova-lock)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WEB_DIR}/package-lock.json ${stamp}
  RESULT_VARIABLE differs OUTPUT_QUIET ERROR_QUIET)
if(differs)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "npm ci failed in ${WEB_DIR}")
  endif()
  file(COPY_FILE ${WEB_DIR}/package-lock.json ${stamp})
endif()
