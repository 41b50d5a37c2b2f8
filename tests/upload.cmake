# Presigned upload, CPU facts and the TLS context, against loopback servers.
tyndle_add_test(test_upload SOURCES test_upload.cpp LABELS net TIMEOUT 120)
