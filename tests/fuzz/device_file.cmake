vantu_fuzz_target(device_file SOURCE "${CMAKE_CURRENT_LIST_DIR}/device_file_fuzz.cpp" DEPS vantu_clientcore)
