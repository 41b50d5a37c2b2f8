# extract_archive (libarchive in this process) against the gzip | tally | tar
# pipeline it replaced, on given update artifacts, cold; prints medians and
# peak memory. bench/extract-artifacts makes a realistic and a large one and runs it.
add_executable(bench_extract bench_extract.cpp)
target_link_libraries(bench_extract PRIVATE tyndle_core tyndle_warnings)
