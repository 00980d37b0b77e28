vantu_fuzz_target(parse_frame SOURCE "${CMAKE_CURRENT_LIST_DIR}/parse_frame_fuzz.cpp" DEPS vantu_proto)
