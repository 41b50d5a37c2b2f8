# Sign-in bridge: callback routing and waits, the relay, the session in the
# vault, the deletion flag and the URL-scheme registration.
tyndle_add_test(test_oauth_bridge SOURCES test_oauth_bridge.cpp LABELS unit)
tyndle_add_test(test_oauth_relay SOURCES test_oauth_relay.cpp LABELS net)
tyndle_add_test(test_deletion_pending SOURCES test_deletion_pending.cpp LABELS unit)
# The vault tests share the one vault entry of the session.
tyndle_add_test(test_session_store SOURCES test_session_store.cpp LABELS vault RESOURCE_LOCK session_vault_entry)
# The vault's calls in order, with calls of the test's own making.
tyndle_add_test(test_vault_calls SOURCES test_vault_calls.cpp LABELS unit)
tyndle_add_test(test_session_no_vault SOURCES test_session_no_vault.cpp LABELS vault TIMEOUT 120)
tyndle_add_test(test_signin_api SOURCES test_signin_api.cpp LABELS unit)
tyndle_add_test(test_signin_processes SOURCES test_signin_processes.cpp LABELS net
                RESOURCE_LOCK single_instance_port TIMEOUT 180)
tyndle_add_test(test_desktop_entry SOURCES test_desktop_entry.cpp LABELS net TIMEOUT 180)
# A second process of the program forwards a reset link to this one, which
# holds the single-instance port as a running instance does.
tyndle_add_test(test_signin_window SOURCES test_signin_window.cpp LABELS window
                RESOURCE_LOCK single_instance_port TIMEOUT 60)
