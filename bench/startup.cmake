# Start-up to "page loaded" of the program against a bare WebKitGTK window
# loading the same page from a file; a timed driver that prints the ratio (not
# a ctest). Run under xvfb-run from the build tree.
add_executable(startup_bare startup_bare.cpp)
target_link_libraries(startup_bare PRIVATE PkgConfig::GTK3 PkgConfig::WEBKIT tyndle_warnings)
add_executable(bench_startup bench_startup.cpp ${PROJECT_SOURCE_DIR}/tests/support/test_util.cpp)
target_include_directories(bench_startup PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(bench_startup PRIVATE tyndle_core tyndle_warnings)
target_compile_definitions(bench_startup PRIVATE STARTUP_BARE_BIN="$<TARGET_FILE:startup_bare>"
                                                 TYNDLE_BIN="$<TARGET_FILE:Tyndle>")
add_dependencies(bench_startup startup_bare Tyndle)
# The start of a forwarding process with no log, a large log never scrubbed,
# the same log scrubbed before, and one that the scrub rewrites: time and
# peak memory against the start with no log. A timed driver (not a ctest).
add_executable(bench_startup_scrub bench_startup_scrub.cpp ${PROJECT_SOURCE_DIR}/tests/support/test_util.cpp)
target_include_directories(bench_startup_scrub PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(bench_startup_scrub PRIVATE tyndle_core tyndle_warnings)
target_compile_definitions(bench_startup_scrub PRIVATE TYNDLE_BIN="$<TARGET_FILE:Tyndle>")
add_dependencies(bench_startup_scrub Tyndle)
