# A TEST KEY for the self-update tests, made when the build is configured: the
# tests sign manifests with its private half, and the test programs pin its
# public half. It lives in the build folder only; the installed program never
# carries it.
find_program(TYNDLE_OPENSSL openssl REQUIRED)
set(TYNDLE_TEST_UPDATE_KEY_DIR ${PROJECT_BINARY_DIR}/test-update-key)
set(TYNDLE_TEST_UPDATE_KEY ${TYNDLE_TEST_UPDATE_KEY_DIR}/TEST-ONLY-ed25519-private.pem)
if(NOT EXISTS ${TYNDLE_TEST_UPDATE_KEY})
  file(MAKE_DIRECTORY ${TYNDLE_TEST_UPDATE_KEY_DIR})
  file(WRITE ${TYNDLE_TEST_UPDATE_KEY_DIR}/README
       "Test key of the self-update tests, made at configure time. Never use it to sign a release.\n")
  execute_process(COMMAND ${TYNDLE_OPENSSL} genpkey -algorithm ed25519 -out ${TYNDLE_TEST_UPDATE_KEY}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE ${TYNDLE_TEST_UPDATE_KEY})
    message(FATAL_ERROR "openssl could not make the test update key: ${err}")
  endif()
endif()
# The public key's PEM body is the base64 of a 12-byte header and the 32 key
# bytes; the header fills exactly 16 characters, so the rest is the key's own base64.
execute_process(COMMAND ${TYNDLE_OPENSSL} pkey -in ${TYNDLE_TEST_UPDATE_KEY} -pubout
                OUTPUT_VARIABLE pem RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT pem MATCHES "MCowBQYDK2VwAyEA([A-Za-z0-9+/]+=)")
  message(FATAL_ERROR "openssl could not read the test update key: ${err}")
endif()
set(TYNDLE_TEST_UPDATE_PUBKEY "${CMAKE_MATCH_1}")
