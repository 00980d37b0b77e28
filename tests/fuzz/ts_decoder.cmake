vantu_fuzz_target(ts_decoder SOURCE "${CMAKE_CURRENT_LIST_DIR}/ts_decoder_fuzz.cpp" DEPS vantu_video)
