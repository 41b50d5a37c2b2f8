tyndle_add_test(test_sei SOURCES test_sei.cpp test_sei_csv.cpp test_sei_gps.cpp LABELS unit)
tyndle_add_test(test_fusion SOURCES test_fusion.cpp LABELS unit)
