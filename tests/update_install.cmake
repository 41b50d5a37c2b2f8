# Self-update: the install hand-off, the pre-launch flow and whole updates.
tyndle_add_test(test_update_apply SOURCES test_update_apply.cpp LABELS unit TIMEOUT 120)
tyndle_add_test(test_update_swap SOURCES test_update_swap.cpp LABELS unit)
tyndle_add_test(test_tar_tally SOURCES test_tar_tally.cpp LABELS unit)
tyndle_add_test(test_update_extract SOURCES test_update_extract.cpp LABELS unit TIMEOUT 300)
tyndle_add_test(test_update_flow SOURCES test_update_flow.cpp LABELS unit)
tyndle_add_test(test_update_e2e SOURCES test_update_e2e.cpp LABELS net RESOURCE_LOCK single_instance_port TIMEOUT 300)
tyndle_add_test(test_update_window SOURCES test_update_window.cpp LABELS window TIMEOUT 120)
tyndle_add_test(test_update_channel_e2e SOURCES test_update_channel_e2e.cpp LABELS window
                RESOURCE_LOCK single_instance_port TIMEOUT 300)
