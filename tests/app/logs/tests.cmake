# The maskers' fuzz target, with the log line that masks and escapes in one pass (whose time
# text needs the calendar library).
find_package(date REQUIRED)
kestrova_fuzz_target(mask_fuzz ${CMAKE_CURRENT_LIST_DIR}/mask_fuzz.cpp
  SOURCES ${PROJECT_SOURCE_DIR}/app/src/logs/mask.cpp ${PROJECT_SOURCE_DIR}/app/src/logs/body.cpp
    ${PROJECT_SOURCE_DIR}/app/src/logs/line.cpp
    ${PROJECT_SOURCE_DIR}/app/src/diag/text.cpp ${PROJECT_SOURCE_DIR}/core/src/json.cpp
    ${PROJECT_SOURCE_DIR}/core/src/utf8.cpp ${PROJECT_SOURCE_DIR}/core/src/error.cpp
    ${PROJECT_SOURCE_DIR}/core/src/time.cpp ${PROJECT_SOURCE_DIR}/core/src/log.cpp
  LIBS nlohmann_json::nlohmann_json fmt::fmt date::date-tz)
