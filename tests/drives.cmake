# Drives and footage: containment, detection, browsing, scan, ladder and preparation.
tyndle_add_test(test_containment SOURCES test_containment.cpp LABELS unit)
tyndle_add_test(test_drives SOURCES test_drives.cpp LABELS unit TIMEOUT 60)
tyndle_add_test(test_drives_browse SOURCES test_drives_browse.cpp LABELS unit)
tyndle_add_test(test_footage_scan SOURCES test_footage_scan.cpp LABELS unit)
tyndle_add_test(test_footage_prepare SOURCES test_footage_prepare.cpp LABELS unit)
tyndle_add_test(test_ladder SOURCES test_ladder.cpp LABELS unit)
