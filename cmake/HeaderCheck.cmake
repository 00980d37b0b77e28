# Every header compiles on its own: one translation unit per header that includes it (twice,
# so a missing "#pragma once" shows too) and nothing else, built against the library the header
# belongs to for its include paths and definitions. The units are not part of "all"; the target
# check_headers builds them and CTest's headers_self_contained runs that target. They are
# compiled without optimisation or debug information: what is checked is that they compile.
add_custom_target(check_headers)

# vantu_check_headers(library DIR folder [PREFIX "pkg/"]): checks the headers of `folder` and
# its subfolders (`detail/`), each included as PREFIX + its path below `folder`.
function(vantu_check_headers library)
    cmake_parse_arguments(H "" "DIR;PREFIX" "" ${ARGN})
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE "${H_DIR}" "${H_DIR}/*.hpp")
    if(NOT headers)
        return()
    endif()
    set(sources)
    foreach(header ${headers})
        set(unit "${CMAKE_BINARY_DIR}/header_check/${library}/${header}.cpp")
        file(CONFIGURE OUTPUT "${unit}"
            CONTENT "#include \"${H_PREFIX}${header}\"\n#include \"${H_PREFIX}${header}\"\n")
        list(APPEND sources "${unit}")
    endforeach()
    add_library(${library}_headers OBJECT EXCLUDE_FROM_ALL ${sources})
    target_link_libraries(${library}_headers PRIVATE ${library})
    target_compile_options(${library}_headers PRIVATE -O0 -g0)
    add_dependencies(check_headers ${library}_headers)
endfunction()
