# The network log's memory after 300 entries of 5 MB against an empty log,
# and the open, idle Network Log window's CPU (program and web engine) with
# 300 entries of 4 KB URLs against an empty log. A timed driver (not a ctest);
# run under xvfb-run from the build tree.
add_executable(bench_network_log bench_network_log.cpp ${PROJECT_SOURCE_DIR}/tests/support/window_util.cpp)
target_include_directories(bench_network_log PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_network_log PRIVATE tyndle_core tyndle_warnings)
