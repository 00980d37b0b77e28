vantu_fuzz_target(parse_addr SOURCE "${CMAKE_CURRENT_LIST_DIR}/parse_addr_fuzz.cpp" DEPS vantu_proto)
