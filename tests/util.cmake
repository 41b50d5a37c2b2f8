# Shared helpers: the JSON text writer and the event.
tyndle_add_test(test_json_text SOURCES test_json_text.cpp LABELS unit)
tyndle_add_test(test_event SOURCES test_event.cpp LABELS unit)
