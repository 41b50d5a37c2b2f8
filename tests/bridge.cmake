# UI bridge: the Api table, local records and machine facts.
tyndle_add_test(test_device SOURCES test_device.cpp LABELS unit)
