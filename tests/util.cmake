# Shared helpers: the JSON text writer.
tyndle_add_test(test_json_text SOURCES test_json_text.cpp LABELS unit)
# The JSON value: objects with their hash index, integers beyond 64 bits,
# the parse from outside and the bridge's writer. An object of 120,000
# members takes well under a second even with sanitizers; an object type
# that searches its members on every insert does not finish in the limit.
tyndle_add_test(test_json SOURCES test_json.cpp LABELS unit TIMEOUT 30)
