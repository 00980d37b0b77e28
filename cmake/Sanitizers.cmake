if(VANTU_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
if(PROJ_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "PROJ_FUZZ needs clang (CXX=clang++)")
    endif()
    # clang 14 cannot emit the function-type check for coroutine frames ("Cannot represent a
    # difference across sections"), so that one check is left out of the fuzz builds.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function)
    add_link_options(-fsanitize=address,undefined -fno-sanitize=function)
endif()
