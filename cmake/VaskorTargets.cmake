# Every subsystem is an object library. The subsystems of one floor (platform < runtime < storage < cursor <
# sql < server < components) form that floor's static library, which links only the floors below it;
# `vaskor_engine`, the library callers link, is the sum of them all.

add_library(vaskor_options INTERFACE)
# lld links the large test programs in a third of the time and in parallel: the links end every build.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VASKOR_HAVE_LLD)
if(VASKOR_HAVE_LLD)
  target_link_options(vaskor_options INTERFACE -fuse-ld=lld)
endif()
target_include_directories(vaskor_options INTERFACE ${PROJECT_SOURCE_DIR})
# The engine's headers need C++20 in every program that includes them.
target_compile_features(vaskor_options INTERFACE cxx_std_20)
target_compile_options(vaskor_options INTERFACE -Wall -Wextra)
if(VASKOR_SANITIZE)
  # The engine is checked for both; a test program's own code for memory faults only, since the
  # undefined-behaviour checks of long test bodies cost more to compile than the rest of the build.
  target_compile_options(vaskor_options INTERFACE
    -fsanitize=address $<$<NOT:$<BOOL:$<TARGET_PROPERTY:VASKOR_TEST_PROGRAM>>>:-fsanitize=undefined>
    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vaskor_options INTERFACE -fsanitize=address,undefined)
  # Every test runs in a process of its own: a position-independent executable of this size spends half
  # of its start relocating pointers in pages it must first fault in.
  target_link_options(vaskor_options INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
if(VASKOR_FUZZ)
  # Coverage for libFuzzer everywhere; only the fuzz targets link libFuzzer's own main.
  target_compile_options(vaskor_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vaskor_options INTERFACE -fsanitize=address,undefined)
endif()

set(VASKOR_FLOORS platform runtime storage cursor sql server components)

# vaskor_add_subsystem(<name>): an object library of every source file in the calling folder.
function(vaskor_add_subsystem name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} OBJECT ${sources})
  target_link_libraries(${name} PUBLIC vaskor_options)
  # Most of a source's compile is the standard and engine headers it reads: batches of eight read them
  # once. A source's own helpers therefore need names that no other file of its folder uses.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # The floor is the folder's: platform/<x> or engine/<floor>[/<x>].
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(folder MATCHES "^platform(/|$)")
    set(floor platform)
  elseif(folder MATCHES "^engine/([a-z]+)")
    set(floor ${CMAKE_MATCH_1})
  endif()
  if(NOT floor IN_LIST VASKOR_FLOORS)
    message(FATAL_ERROR "${folder}: a subsystem outside the floors ${VASKOR_FLOORS}")
  endif()
  set_property(GLOBAL APPEND PROPERTY VASKOR_FLOOR_${floor} ${name})
endfunction()

function(vaskor_finish_engine_library)
  set(below "")
  foreach(floor IN LISTS VASKOR_FLOORS)
    get_property(parts GLOBAL PROPERTY VASKOR_FLOOR_${floor})
    set(objects "")
    foreach(part IN LISTS parts)
      list(APPEND objects $<TARGET_OBJECTS:${part}>)
      # The include folders and compile definitions of the libraries a subsystem uses.
      target_link_libraries(${part} PUBLIC Threads::Threads ZLIB::ZLIB ICU::i18n ICU::uc)
    endforeach()
    add_library(vaskor_${floor}_floor STATIC ${objects})
    target_link_libraries(vaskor_${floor}_floor PUBLIC vaskor_options ${below} Threads::Threads ZLIB::ZLIB ICU::i18n
                                                       ICU::uc)
    # Every object of the floor, linked with the floors below and nothing else: a call up a floor finds no
    # definition and fails the build.
    add_executable(vaskor_${floor}_floor_check ${PROJECT_SOURCE_DIR}/cmake/floorcheck.cpp)
    target_link_libraries(vaskor_${floor}_floor_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,vaskor_${floor}_floor>")
    set(below vaskor_${floor}_floor)
  endforeach()
  add_library(vaskor_engine INTERFACE)
  # The start-up object goes on each program's link line itself: from an archive it would be left out.
  target_link_libraries(vaskor_engine INTERFACE ${below} $<TARGET_OBJECTS:vaskor_engine_start>)
  add_dependencies(vaskor_engine vaskor_engine_start)
  target_link_libraries(vaskor_engine_start PUBLIC Threads::Threads ZLIB::ZLIB ICU::i18n ICU::uc)
  # The name another project links: the floors in order, the start-up object, ICU, zlib and threads.
  add_library(vaskor::vaskor ALIAS vaskor_engine)
endfunction()

# vaskor_add_test_folder(<name>): one GoogleTest program of every *_test.cpp in the calling
# folder; each test is a CTest entry.
function(vaskor_add_test_folder name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE vaskor_engine GTest::gtest GTest::gmock GTest::gtest_main ${ARGN})
  # Compiling the tests is most of a build: the engine they test keeps the build's own flags, while test
  # code is compiled without optimisation, with line tables, and in batches of eight that read the test
  # and engine headers once per batch. A test file's own helpers therefore need names that no other
  # file of its folder uses.
  target_compile_options(${name} PRIVATE -O0 $<$<CONFIG:RelWithDebInfo>:-g1>)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8 VASKOR_TEST_PROGRAM ON)
  if(VASKOR_TEST_SUITE_PROCESSES)
    # One CTest entry per suite: a sanitizer's start and leak check cost a test process about half a
    # second, more than most tests take. The tests and what they check stay the same.
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake
         CONTENT "set(VASKOR_SUITE_PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(VASKOR_SUITE_TARGET ${name})
set(VASKOR_SUITE_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
if(EXISTS \"\${VASKOR_SUITE_PROGRAM}\")
  include([==[${PROJECT_SOURCE_DIR}/cmake/VaskorSuiteTests.cmake]==])
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
  endif()
  set_property(GLOBAL APPEND PROPERTY VASKOR_TEST_PROGRAMS ${name})
endfunction()
