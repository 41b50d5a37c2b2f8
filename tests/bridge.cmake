# UI bridge: the Api table, local records and machine facts.
tyndle_add_test(test_device SOURCES test_device.cpp LABELS unit)
tyndle_add_test(test_history SOURCES test_history.cpp LABELS unit)
tyndle_add_test(test_event_log SOURCES test_event_log.cpp LABELS unit)
tyndle_add_test(test_network_log SOURCES test_network_log.cpp LABELS unit)
tyndle_add_test(test_api SOURCES test_api.cpp LABELS unit)
