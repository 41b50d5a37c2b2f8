# Shared compiler settings and dependency lookup.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Protobuf REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)

# LLVM's linker where the machine has it: with the debug information of the
# sanitizer build, GNU ld took about ten seconds of CPU (and much more on a
# busy disk) for each of the test programs; lld takes under one.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TYNDLE_HAVE_LLD)
if(TYNDLE_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

add_library(tyndle_warnings INTERFACE)
target_compile_options(tyndle_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)

add_library(tyndle_sanitize INTERFACE)
if(TYNDLE_SANITIZE)
  target_compile_options(tyndle_sanitize INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(tyndle_sanitize INTERFACE -fsanitize=address,undefined)
endif()

# The self-update's key and channel (src/update/update_config.cpp), compiled into
# one program on its own. `pubkey` is the base64 key that program pins.
function(tyndle_check_update_key pubkey what)
  string(LENGTH "${pubkey}" length)
  if(NOT pubkey MATCHES "^[A-Za-z0-9+/]+=$" OR NOT length EQUAL 44)
    message(FATAL_ERROR "${what} must be the 44-character base64 text of a 32-byte Ed25519 public key")
  endif()
  # All zero bytes and the neutral element are small-order points: with such a
  # key anyone can forge a manifest.
  if(pubkey STREQUAL "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" OR pubkey STREQUAL "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")
    message(FATAL_ERROR "${what} is a key that anyone can sign for")
  endif()
endfunction()

foreach(env DEV STAGE PROD)
  if(NOT TYNDLE_UPDATE_URL_${env} MATCHES "^https://[A-Za-z0-9.:-]+$")
    message(FATAL_ERROR "TYNDLE_UPDATE_URL_${env} must be an https origin without path or trailing '/'")
  endif()
endforeach()
tyndle_check_update_key("${TYNDLE_MANIFEST_PUBKEY}" TYNDLE_MANIFEST_PUBKEY)

function(tyndle_update_config target pubkey)
  # One object library per key, so that the programs and tests that share a key
  # share one build of the config source.
  string(SHA1 key_id "${pubkey}")
  set(lib tyndle_update_config_${key_id})
  if(NOT TARGET ${lib})
    tyndle_check_update_key("${pubkey}" "the manifest key of ${target}")
    add_library(${lib} OBJECT ${PROJECT_SOURCE_DIR}/src/update/update_config.cpp)
    target_link_libraries(${lib} PRIVATE tyndle_core tyndle_warnings)
    target_compile_definitions(${lib} PRIVATE
      TYNDLE_MANIFEST_PUBKEY_B64="${pubkey}"
      TYNDLE_UPDATE_URL_DEV="${TYNDLE_UPDATE_URL_DEV}"
      TYNDLE_UPDATE_URL_STAGE="${TYNDLE_UPDATE_URL_STAGE}"
      TYNDLE_UPDATE_URL_PROD="${TYNDLE_UPDATE_URL_PROD}")
  endif()
  target_link_libraries(${target} PRIVATE ${lib})
endfunction()
