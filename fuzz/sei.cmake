# libFuzzer targets of the footage metadata: clip extraction on arbitrary
# file bytes, and the fusion's reading of arbitrary sidecar CSVs. The core
# library is instrumented too (coverage and sanitizers), so that the fuzzer
# sees into the code under test; everything that links it gets the
# sanitizer runtimes.
set(TYNDLE_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
target_compile_options(tyndle_core PRIVATE -fsanitize=fuzzer-no-link ${TYNDLE_FUZZ_SANITIZERS})
target_link_options(tyndle_core INTERFACE -fsanitize=address,undefined)

foreach(name fuzz_sei_extract fuzz_fusion_csv)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE tyndle_core tyndle_warnings)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${TYNDLE_FUZZ_SANITIZERS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endforeach()
