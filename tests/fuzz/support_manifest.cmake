vantu_fuzz_target(support_manifest SOURCE "${CMAKE_CURRENT_LIST_DIR}/support_manifest_fuzz.cpp"
    DEPS vantu_desktopsupport)
