vantu_fuzz_target(http_proxy_request SOURCE "${CMAKE_CURRENT_LIST_DIR}/http_proxy_request_fuzz.cpp"
    DEPS vantu_socks)
