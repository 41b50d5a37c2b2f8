# Shared helpers: the JSON text writer.
tyndle_add_test(test_json_text SOURCES test_json_text.cpp LABELS unit)
# The JSON value: objects with their hash index, integers beyond 64 bits,
# the parse from outside and the bridge's writer.
tyndle_add_test(test_json SOURCES test_json.cpp LABELS unit)
