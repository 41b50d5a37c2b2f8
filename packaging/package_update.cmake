# The Linux update artifact: the installed folder Tyndle/ as the one top
# folder of a .tar.gz, plus the manifest entry that names it.
#
#   cmake -DBUILD_DIR=<build> -DOUT_DIR=<folder> -P packaging/package_update.cmake
#
# Writes <OUT_DIR>/tyndle-<version>-linux.tar.gz and, beside it,
# <artifact>.entry.json: {"version": …, "file": …, "sha256": …, "size": …},
# the value of the "linux" member of the manifest's "platforms".
foreach(var BUILD_DIR OUT_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "package_update: ${var} is not set")
  endif()
endforeach()

set(root ${OUT_DIR}/package-root)
file(REMOVE_RECURSE ${root})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${root} OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "package_update: cmake --install failed (${rc})")
endif()
file(STRINGS ${root}/Tyndle/VERSION version LIMIT_COUNT 1)
if(NOT version MATCHES "^[0-9A-Za-z.+-]+$")
  message(FATAL_ERROR "package_update: unexpected version text '${version}'")
endif()

set(name tyndle-${version}-linux.tar.gz)
set(artifact ${OUT_DIR}/${name})
# Owners as numbers 0, so that extracting as any user gives that user's files.
execute_process(COMMAND tar --sort=name --owner=0 --group=0 --numeric-owner -czf ${artifact} -C ${root} Tyndle
                RESULT_VARIABLE rc)
file(REMOVE_RECURSE ${root})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "package_update: tar failed (${rc})")
endif()

file(SHA256 ${artifact} sha256)
file(SIZE ${artifact} size)
file(WRITE ${artifact}.entry.json
     "{\"version\": \"${version}\", \"file\": \"${name}\", \"sha256\": \"${sha256}\", \"size\": ${size}}\n")
message(STATUS "update artifact: ${artifact} (${size} bytes, sha256 ${sha256})")
