vantu_fuzz_target(chunked_decoder SOURCE "${CMAKE_CURRENT_LIST_DIR}/chunked_decoder_fuzz.cpp" DEPS vantu_obfs)
