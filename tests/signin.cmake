# Sign-in bridge: callback routing and waits, the relay, the session in the
# vault, the deletion flag and the URL-scheme registration.
tyndle_add_test(test_oauth_bridge SOURCES test_oauth_bridge.cpp LABELS unit)
tyndle_add_test(test_oauth_relay SOURCES test_oauth_relay.cpp LABELS net)
tyndle_add_test(test_deletion_pending SOURCES test_deletion_pending.cpp LABELS unit)
