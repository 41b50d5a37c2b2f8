# upload_file of a 1 GiB file to a loopback server against curl -T of the same
# file to the same server; prints the throughput ratio and the peak memory.
add_executable(bench_upload bench_upload.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/https_server.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/test_util.cpp)
target_include_directories(bench_upload PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_upload PRIVATE tyndle_core tyndle_warnings)
