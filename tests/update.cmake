# Self-update: signature verification, the manifest check and the artifact download.
tyndle_add_test(test_ed25519_verify SOURCES test_ed25519_verify.cpp LABELS unit)

# The program as installed, but pinning the test key: for the tests that run
# a whole update from a copy laid out like an installation. Never installed.
# It is built beside Tyndle so that a run from the build tree counts as one
# (and never updates itself there).
add_executable(Tyndle-testkey ${PROJECT_SOURCE_DIR}/src/main.cpp)
set_target_properties(Tyndle-testkey PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src)
target_link_libraries(Tyndle-testkey PRIVATE tyndle_core tyndle_warnings)
tyndle_update_config(Tyndle-testkey "${TYNDLE_TEST_UPDATE_PUBKEY}")
add_dependencies(Tyndle-testkey tyndle_data)

tyndle_add_test(test_update_check SOURCES test_update_check.cpp LABELS net TIMEOUT 120)
tyndle_add_test(test_update_download SOURCES test_update_download.cpp LABELS net TIMEOUT 120)
