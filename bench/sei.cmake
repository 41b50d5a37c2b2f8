# Clip extraction against reading and hashing the same file; a timed driver
# that prints ratios and peak memory (not a ctest).
add_executable(bench_sei bench_sei.cpp ${PROJECT_SOURCE_DIR}/tests/support/clip_builder.cpp)
target_include_directories(bench_sei PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_sei PRIVATE tyndle_core tyndle_warnings)
