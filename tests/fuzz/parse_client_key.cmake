vantu_fuzz_target(parse_client_key
    SOURCE "${CMAKE_CURRENT_LIST_DIR}/parse_client_key_fuzz.cpp"
    DEPS vantu_config)
