# Warnings are on everywhere and kept clean.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow=local -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 reports false positives inside Asio's coroutine machinery.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
endif()
option(VANTU_WERROR "Treat warnings as errors" OFF)
if(VANTU_WERROR)
    add_compile_options(-Werror)
endif()
