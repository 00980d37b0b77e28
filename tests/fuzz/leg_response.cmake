vantu_fuzz_target(leg_response SOURCE "${CMAKE_CURRENT_LIST_DIR}/leg_response_fuzz.cpp" DEPS vantu_obfs)
