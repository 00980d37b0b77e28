if(TARGET tobiri_helper_logic)
    vantu_fuzz_target(helper_journal
        SOURCE "${CMAKE_CURRENT_LIST_DIR}/helper_journal_fuzz.cpp"
        DEPS tobiri_helper_logic)
    vantu_fuzz_target(helper_ipc_request
        SOURCE "${CMAKE_CURRENT_LIST_DIR}/helper_ipc_request_fuzz.cpp"
        DEPS tobiri_helper_logic)
    vantu_fuzz_target(helper_signature_record
        SOURCE "${CMAKE_CURRENT_LIST_DIR}/helper_signature_record_fuzz.cpp"
        DEPS tobiri_helper_platform)
endif()
