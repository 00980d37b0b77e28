vantu_fuzz_target(datagram_payload
    SOURCE "${CMAKE_CURRENT_LIST_DIR}/datagram_payload_fuzz.cpp" DEPS vantu_mux)
