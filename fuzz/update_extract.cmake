# libFuzzer target of the extraction of update artifacts: arbitrary tar
# streams extracted into a folder of their own must keep the rules of what an
# artifact may create. The core library's instrumentation is set up by the
# footage fragment; this target only adds its own.
add_executable(fuzz_update_extract fuzz_update_extract.cpp)
target_link_libraries(fuzz_update_extract PRIVATE tyndle_core tyndle_warnings)
target_compile_options(fuzz_update_extract PRIVATE -fsanitize=fuzzer,address,undefined
                                                   -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
target_link_options(fuzz_update_extract PRIVATE -fsanitize=fuzzer,address,undefined)
