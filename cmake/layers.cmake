# One static library per folder of src/, each a layer. A layer sees the headers of its own folder
# and of the layers it USES (and theirs), nothing else: an include against that direction does not
# compile. TESTS are the folder's unit tests, gathered into the one unit_tests program.
function(keyloom_layer name)
  cmake_parse_arguments(LAYER "" "" "SOURCES;TESTS;USES" ${ARGN})
  add_library(kl_${name} STATIC ${LAYER_SOURCES})
  target_include_directories(kl_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${DEPS_INCLUDE_DIRS})
  target_link_libraries(kl_${name} PUBLIC ${LAYER_USES})
  list(TRANSFORM LAYER_TESTS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set_property(GLOBAL APPEND PROPERTY KEYLOOM_UNIT_TESTS ${LAYER_TESTS})
endfunction()
