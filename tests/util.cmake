# Shared helpers: the JSON text writer and the event.
tyndle_add_test(test_json_text SOURCES test_json_text.cpp LABELS unit)
tyndle_add_test(test_event SOURCES test_event.cpp LABELS unit)
# Shared helpers: the one way a file of the data folder is opened.
tyndle_add_test(test_data_file SOURCES test_data_file.cpp LABELS unit)
# Build-tree run or installation.
tyndle_add_test(test_process_info SOURCES test_process_info.cpp LABELS unit)
# The JSON value: objects with their hash index, integers beyond 64 bits,
# the parse from outside and the bridge's writer.
tyndle_add_test(test_json SOURCES test_json.cpp LABELS unit)
# The small shared helpers: ASCII case, hex digits, joined paths, whole writes.
tyndle_add_test(test_basics SOURCES test_basics.cpp LABELS unit)
# Strict UTF-8: the lead-byte table, whole texts, cuts.
tyndle_add_test(test_utf8 SOURCES test_utf8.cpp LABELS unit)
# What a machine may lack that many tests need, said beside their failures.
tyndle_add_test(test_machine_notices SOURCES test_machine_notices.cpp LABELS unit)
