# moltravine_library(NAME [DEPS lib...] [LIBS extra...] [TEST_LIBS extra...] [TEST_LABELS label...])
#
# Builds libs/NAME/*.cpp (except *_test.cpp) into the static library moltravine_NAME, whose
# headers are included as "NAME/header.hpp". Each NAME/*_test.cpp becomes its own GoogleTest
# executable, registered with CTest under the label "unit" (and any TEST_LABELS), so one
# test file that does not build never stops the others of its library.
function(moltravine_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;TEST_LIBS;TEST_LABELS" ${ARGN})
  string(REPLACE "-" "_" target_suffix ${name})
  set(target moltravine_${target_suffix})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(lib_sources ${all_sources})
  if(test_sources)
    list(REMOVE_ITEM lib_sources ${test_sources})
  endif()
  # A library with headers only (or none yet) still gives its dependents its include path.
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${PROJECT_SOURCE_DIR}/libs)
  foreach(dep ${ARG_DEPS})
    string(REPLACE "-" "_" dep_suffix ${dep})
    target_link_libraries(${target} ${scope} moltravine_${dep_suffix})
  endforeach()
  if(ARG_LIBS)
    target_link_libraries(${target} ${scope} ${ARG_LIBS})
  endif()
  if(MOLTRAVINE_TESTS)
    foreach(test_source ${test_sources})
      get_filename_component(test_name ${test_source} NAME_WE)
      moltravine_test(${target_suffix}.${test_name}
        SOURCES ${test_source}
        LIBS ${target} ${ARG_TEST_LIBS}
        LABELS unit ${ARG_TEST_LABELS})
    endforeach()
  endif()
endfunction()

# moltravine_test(NAME SOURCES src... [LIBS lib...] [LABELS label...])
#
# One GoogleTest executable run by CTest. Tests find the shared test data through
# MOLTRAVINE_SHARED_DIR and the built program through MOLTRAVINE_TOOL.
function(moltravine_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  string(REPLACE "." "_" exe ${name})
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/libs ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${exe} PRIVATE
    MOLTRAVINE_SHARED_DIR="${MOLTRAVINE_SHARED_DIR}"
    MOLTRAVINE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MOLTRAVINE_TOOL="$<TARGET_FILE:moltravine-tools>")
  add_test(NAME ${name} COMMAND ${exe})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 900
    ENVIRONMENT "MOLTRAVINE_SHARED_DIR=${MOLTRAVINE_SHARED_DIR};MOLTRAVINE_SOURCE_DIR=${PROJECT_SOURCE_DIR};MOLTRAVINE_TOOL=$<TARGET_FILE:moltravine-tools>")
endfunction()
