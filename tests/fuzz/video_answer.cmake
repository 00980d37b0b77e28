vantu_fuzz_target(video_answer SOURCE "${CMAKE_CURRENT_LIST_DIR}/video_answer_fuzz.cpp" DEPS vantu_video)
