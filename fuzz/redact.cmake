# libFuzzer target of the log redaction: planted secrets in random text must
# not survive redact or the scrub. The core library's instrumentation is set
# up by the footage fragment; this target only adds its own.
add_executable(fuzz_redact fuzz_redact.cpp)
target_link_libraries(fuzz_redact PRIVATE tyndle_core tyndle_warnings)
target_compile_options(fuzz_redact PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
                                           -fno-omit-frame-pointer)
target_link_options(fuzz_redact PRIVATE -fsanitize=fuzzer,address,undefined)
