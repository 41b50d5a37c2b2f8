# The window toolkit layer: bundle server and MIME table (no display needed),
# and the window with its script bridge (under Xvfb).
tyndle_add_test(test_bundle_server SOURCES test_bundle_server.cpp LABELS unit TIMEOUT 60)
tyndle_add_test(test_window SOURCES test_window.cpp LABELS window TIMEOUT 60)
tyndle_add_test(test_window_headless SOURCES test_window_headless.cpp LABELS unit TIMEOUT 30)
tyndle_add_test(test_window_network_log SOURCES test_window_network_log.cpp LABELS window TIMEOUT 90)
# The script bridge's document gate and message reading, without a display.
tyndle_add_test(test_script_bridge SOURCES test_script_bridge.cpp LABELS unit TIMEOUT 30)
