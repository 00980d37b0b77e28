vantu_fuzz_target(endpoint_file SOURCE "${CMAKE_CURRENT_LIST_DIR}/endpoint_file_fuzz.cpp" DEPS vantu_clientcore)
