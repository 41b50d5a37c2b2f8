# Drives and footage: containment, detection, browsing, scan and preparation.
tyndle_add_test(test_containment SOURCES test_containment.cpp LABELS unit)
