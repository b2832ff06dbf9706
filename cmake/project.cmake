# proj_library(<target> [DEPS <targets>...])
# A static library of every .cpp in the calling directory. Headers are included as
# "module/path/file.hpp" from src/ (or from the project root for testbed/).
function(proj_library target)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# proj_program(<name> <source> [DEPS <targets>...]) -> build/bin/<name>
function(proj_program name source)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# proj_test(<target> [CONCURRENT] [LABELS <labels>...] [DEPS <targets>...] [TIMEOUT <s>]
#           [PROPERTIES <name> <value>...])
# One GoogleTest executable of every *_test.cpp in the calling directory. Labels: "unit"
# (default; also run under ASan+UBSan), "e2e", "slow". CONCURRENT unit tests also run
# under ThreadSanitizer.
function(proj_test target)
  cmake_parse_arguments(A "CONCURRENT" "TIMEOUT" "LABELS;DEPS;PROPERTIES" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${target} ${srcs})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    PROJECT_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PROJECT_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if("unit" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY PROJ_UNIT_TESTS ${target})
    if(A_CONCURRENT)
      set_property(GLOBAL APPEND PROPERTY PROJ_TSAN_TESTS ${target})
    endif()
  endif()
  # The discovered tests' properties pass one label only (a second would be read as the
  # name of the next property); the others go on the directory. A placeholder for a test
  # not built in this tree gets the directory's labels only, so "unit" stays off it.
  list(POP_FRONT A_LABELS first_label)
  if(A_LABELS)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${A_LABELS})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${first_label} TIMEOUT ${A_TIMEOUT} ${A_PROPERTIES})
endfunction()
