# The asset packer is reproducible: packing the page twice gives the same source byte for byte.
add_test(NAME tools.asset_pack.reproducible
  COMMAND ${CMAKE_COMMAND} -DPACK=$<TARGET_FILE:kestrova-asset-pack> -DDIST=${KESTROVA_WEB_DIST}
    -DOUT=${CMAKE_CURRENT_BINARY_DIR}/asset_pack_twice -P ${CMAKE_CURRENT_LIST_DIR}/pack_twice.cmake)
set_tests_properties(tools.asset_pack.reproducible PROPERTIES LABELS tools TIMEOUT 600)
