# record_event of objects of 10k, 40k and 120k members against nlohmann's own
# parse of the same text, and from a real page the delay of a small call sent
# while a 2 MB object is recorded, against its usual time. A timed driver
# (not a ctest); run under xvfb-run from the build tree.
add_executable(bench_bridge_json bench_bridge_json.cpp bench_bridge_page.cpp)
target_link_libraries(bench_bridge_json PRIVATE tyndle_core tyndle_warnings)
tyndle_update_config(bench_bridge_json "${TYNDLE_MANIFEST_PUBKEY}")
