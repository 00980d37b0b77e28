# vantu_package(name SOURCES ... DEPS ...): one static library per package.
function(vantu_package name)
    cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
    add_library(vantu_${name} STATIC ${P_SOURCES})
    target_include_directories(vantu_${name} PUBLIC "${CMAKE_SOURCE_DIR}/internal")
    target_link_libraries(vantu_${name} PUBLIC ${P_DEPS})
    vantu_check_headers(vantu_${name} DIR "${CMAKE_CURRENT_SOURCE_DIR}" PREFIX "${name}/")
endfunction()

# vantu_unit_test(name SOURCES ... DEPS ...): one GoogleTest program per package.
function(vantu_unit_test name)
    cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# vantu_fuzz_target(name SOURCE file DEPS ...): a libFuzzer program under PROJ_FUZZ, and
# always a replay program that CTest runs over tests/fuzz/corpus/<name>/.
function(vantu_fuzz_target name)
    cmake_parse_arguments(F "" "SOURCE" "DEPS" ${ARGN})
    add_executable(${name}_replay ${F_SOURCE} "${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp")
    target_link_libraries(${name}_replay PRIVATE ${F_DEPS})
    add_test(NAME fuzz_replay_${name}
        COMMAND ${name}_replay "${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name}")
    if(PROJ_FUZZ)
        add_executable(${name}_fuzz ${F_SOURCE})
        target_link_libraries(${name}_fuzz PRIVATE ${F_DEPS})
        target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    endif()
endfunction()
