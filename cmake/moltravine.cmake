# moltravine_platform_sources(OUT_VAR source...)
#
# The sources of `source...` that build for this platform. A file `X_win32.cpp` is the Windows
# side of `X.cpp`: on Windows it takes the place of `X.cpp`, elsewhere it is left out. Files
# without a Windows side are shared. Tests follow the same rule (`X_win32_test.cpp`).
function(moltravine_platform_sources out)
  set(kept)
  foreach(source ${ARGN})
    get_filename_component(dir ${source} DIRECTORY)
    get_filename_component(stem ${source} NAME_WE)
    if(stem MATCHES "_win32(_test)?$")
      if(WIN32)
        list(APPEND kept ${source})
      endif()
      continue()
    endif()
    if(WIN32)
      string(REGEX REPLACE "_test$" "" base ${stem})
      if(stem MATCHES "_test$")
        set(windows_side ${dir}/${base}_win32_test.cpp)
      else()
        set(windows_side ${dir}/${stem}_win32.cpp)
      endif()
      if(EXISTS ${windows_side})
        continue()
      endif()
    endif()
    list(APPEND kept ${source})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# moltravine_library(NAME [DEPS lib...] [LIBS extra...] [TEST_LIBS extra...] [TEST_LABELS label...])
#
# Builds libs/NAME/*.cpp and libs/NAME/internal/*.cpp (except *_test.cpp) into the static library
# moltravine_NAME, whose headers are included as "NAME/header.hpp" (public) and
# "NAME/internal/header.hpp" (the library's own, and its tests'). Each NAME/*_test.cpp becomes its own GoogleTest
# executable, registered with CTest under the label "unit" (and any TEST_LABELS), so one
# test file that does not build never stops the others of its library.
function(moltravine_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;TEST_LIBS;TEST_LABELS" ${ARGN})
  string(REPLACE "-" "_" target_suffix ${name})
  set(target moltravine_${target_suffix})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/internal/*_test.cpp)
  set(lib_sources ${all_sources})
  if(test_sources)
    list(REMOVE_ITEM lib_sources ${test_sources})
  endif()
  moltravine_platform_sources(lib_sources ${lib_sources})
  moltravine_platform_sources(test_sources ${test_sources})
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
#
# On Windows a test is left out when it needs what only the Linux side has: an outside program
# driven through the POSIX helpers of tests/support/ (python3, openssl, node, ...), or a peer
# library that is not built for Windows (a LIBS entry that is no target of this tree).
function(moltravine_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(WIN32)
    foreach(source ${ARG_SOURCES})
      file(STRINGS ${source} support_includes REGEX "^#include \"support/")
      if(support_includes)
        return()
      endif()
    endforeach()
    foreach(lib ${ARG_LIBS})
      if(NOT TARGET ${lib} AND NOT lib MATCHES "^moltravine_")
        return()
      endif()
    endforeach()
  endif()
  string(REPLACE "." "_" exe ${name})
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/libs ${PROJECT_SOURCE_DIR}/tests)
  # g++ 12 at -O3 reports overflows and overlaps inside libstdc++ for plain uses in the tests
  # ("lit" + std::string, vector::insert of a range) on branches that cannot run: GCC bug 105329
  # and its kin, gone in g++ 13. The tests also run under AddressSanitizer, which sees real ones.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
     AND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${build_type}}" MATCHES "-O3")
    target_compile_options(${exe} PRIVATE -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds)
  endif()
  target_compile_definitions(${exe} PRIVATE
    MOLTRAVINE_SHARED_DIR="${MOLTRAVINE_SHARED_DIR}"
    MOLTRAVINE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MOLTRAVINE_TOOL="$<TARGET_FILE:moltravine-tools>")
  add_test(NAME ${name} COMMAND ${exe})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 900
    ENVIRONMENT "MOLTRAVINE_SHARED_DIR=${MOLTRAVINE_SHARED_DIR};MOLTRAVINE_SOURCE_DIR=${PROJECT_SOURCE_DIR};MOLTRAVINE_TOOL=$<TARGET_FILE:moltravine-tools>")
endfunction()
