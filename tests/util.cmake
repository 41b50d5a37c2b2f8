# Shared helpers: the JSON text writer.
tyndle_add_test(test_json_text SOURCES test_json_text.cpp LABELS unit)
# Build-tree run or installation.
tyndle_add_test(test_process_info SOURCES test_process_info.cpp LABELS unit)
