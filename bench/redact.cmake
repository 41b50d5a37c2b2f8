# redact() on 1 MiB hostile messages against a plain 1 MiB text. A timed
# driver (not a ctest).
add_executable(bench_redact bench_redact.cpp)
target_link_libraries(bench_redact PRIVATE tyndle_core tyndle_warnings)
