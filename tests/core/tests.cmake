# The JSON reader's fuzz target.
kestrova_fuzz_target(json_fuzz ${CMAKE_CURRENT_LIST_DIR}/json_fuzz.cpp
  SOURCES ${PROJECT_SOURCE_DIR}/core/src/json.cpp ${PROJECT_SOURCE_DIR}/core/src/utf8.cpp
    ${PROJECT_SOURCE_DIR}/core/src/error.cpp
  LIBS nlohmann_json::nlohmann_json)
