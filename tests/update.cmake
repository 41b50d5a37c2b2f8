# Self-update: the install hand-off and the pre-launch flow.
tyndle_add_test(test_update_apply SOURCES test_update_apply.cpp LABELS unit TIMEOUT 120)
tyndle_add_test(test_update_flow SOURCES test_update_flow.cpp LABELS unit)
