tyndle_add_test(test_sei SOURCES test_sei.cpp LABELS unit)
