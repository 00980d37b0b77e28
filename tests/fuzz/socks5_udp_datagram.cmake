vantu_fuzz_target(socks5_udp_datagram
    SOURCE "${CMAKE_CURRENT_LIST_DIR}/socks5_udp_datagram_fuzz.cpp" DEPS vantu_socks)
