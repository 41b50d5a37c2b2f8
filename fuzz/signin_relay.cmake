# libFuzzer target of the callback relay: the reading of one request from
# any local client (answers, limits, and independence from how the bytes
# arrive), without a socket.
add_executable(fuzz_relay_request fuzz_relay_request.cpp)
target_link_libraries(fuzz_relay_request PRIVATE tyndle_core tyndle_warnings)
target_compile_options(fuzz_relay_request PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
                                                  -fno-omit-frame-pointer)
target_link_options(fuzz_relay_request PRIVATE -fsanitize=fuzzer,address,undefined)
