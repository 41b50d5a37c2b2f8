# libFuzzer target of the sign-in bridge: callback URL text from another
# process (normalisation, UTF-8 replacement, parameter extraction).
add_executable(fuzz_callback_url fuzz_callback_url.cpp)
target_link_libraries(fuzz_callback_url PRIVATE tyndle_core tyndle_warnings)
target_compile_options(fuzz_callback_url PRIVATE -fsanitize=fuzzer ${TYNDLE_FUZZ_SANITIZERS})
target_link_options(fuzz_callback_url PRIVATE -fsanitize=fuzzer,address,undefined)
