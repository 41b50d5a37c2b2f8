# Shared helpers: the JSON text writer.
tyndle_add_test(test_json_text SOURCES test_json_text.cpp LABELS unit)
