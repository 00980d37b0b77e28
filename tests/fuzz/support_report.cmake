vantu_fuzz_target(support_report SOURCE "${CMAKE_CURRENT_LIST_DIR}/support_report_fuzz.cpp"
    DEPS vantu_desktopsupport Boost::json)
