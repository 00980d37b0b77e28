vantu_fuzz_target(socks5_request SOURCE "${CMAKE_CURRENT_LIST_DIR}/socks5_request_fuzz.cpp"
    DEPS vantu_socks)
