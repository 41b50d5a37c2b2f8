# libFuzzer target of the parse of JSON from outside: parse_json_limited's
# depth pre-check and its values against nlohmann's parser itself. The core
# library's instrumentation is set up by the footage fragment; this target
# only adds its own.
add_executable(fuzz_json_limited fuzz_json_limited.cpp)
target_link_libraries(fuzz_json_limited PRIVATE tyndle_core tyndle_warnings)
target_compile_options(fuzz_json_limited PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
                                                 -fno-omit-frame-pointer)
target_link_options(fuzz_json_limited PRIVATE -fsanitize=fuzzer,address,undefined)
