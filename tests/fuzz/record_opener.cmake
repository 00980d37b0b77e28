vantu_fuzz_target(record_opener SOURCE "${CMAKE_CURRENT_LIST_DIR}/record_opener_fuzz.cpp"
    DEPS vantu_secureconn)
