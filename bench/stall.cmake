# The main loop's longest stall, from a real page, for page messages of 1 MB,
# 8 MB and the 16 MiB cap (and one past it) against a 1 kB message, and for a
# 50 MB get_upload_history reply. A timed driver (not a ctest); run under
# xvfb-run from the build tree.
add_executable(bench_bridge_stall bench_bridge_stall.cpp bench_bridge_page.cpp)
target_link_libraries(bench_bridge_stall PRIVATE tyndle_core tyndle_warnings)
tyndle_update_config(bench_bridge_stall "${TYNDLE_MANIFEST_PUBKEY}")
