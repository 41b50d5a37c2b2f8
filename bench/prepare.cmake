# prepare_upload_set against hashing the same clips with `openssl dgst -sha256`
# one after another. Generates about 2 GB of clips in a temporary folder.
add_executable(bench_prepare ${CMAKE_CURRENT_SOURCE_DIR}/bench_prepare.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/clip_builder.cpp)
target_include_directories(bench_prepare PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_prepare PRIVATE tyndle_core tyndle_warnings)
# The same preparation on a cold, throttled loop-mounted drive against `cat`;
# needs root, writes a 2.3 GB image and removes it.
add_executable(bench_prepare_cold ${CMAKE_CURRENT_SOURCE_DIR}/bench_prepare_cold.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/clip_builder.cpp)
target_include_directories(bench_prepare_cold PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_prepare_cold PRIVATE tyndle_core tyndle_warnings)
