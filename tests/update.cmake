# Self-update: signature verification, the manifest check and the artifact download.
tyndle_add_test(test_ed25519_verify SOURCES test_ed25519_verify.cpp LABELS unit)
