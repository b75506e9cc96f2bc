# Installs a build into a scratch prefix and checks what lands where: the
# installed program answers --version, the manual page is clean under
# groff's warnings, and cpack builds a Debian package that declares the
# libraries the program needs. Run by ctest with -DBUILD_DIR=<build tree>.
cmake_minimum_required(VERSION 3.22)

string(RANDOM LENGTH 8 suffix)
set(scratch "$ENV{TMPDIR}")
if(NOT scratch)
  set(scratch /tmp)
endif()
set(scratch "${scratch}/mx_install_${suffix}")
set(prefix "${scratch}/prefix")
file(REMOVE_RECURSE "${scratch}")

function(fail message)
  file(REMOVE_RECURSE "${scratch}")
  message(FATAL_ERROR "${message}")
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  fail("cmake --install failed: ${output}")
endif()

foreach(path bin/morvex share/man/man1/morvex.1 share/doc/morvex/README.md
             share/doc/morvex/DOORS.md)
  if(NOT EXISTS "${prefix}/${path}")
    fail("not installed: ${path}")
  endif()
endforeach()

execute_process(COMMAND "${prefix}/bin/morvex" --version
                RESULT_VARIABLE result OUTPUT_VARIABLE version ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT version MATCHES "^Morvex 3\\.00\\.1P")
  fail("installed morvex --version gave level ${result}: '${version}' '${errors}'")
endif()

execute_process(COMMAND groff -ww -man -z "${prefix}/share/man/man1/morvex.1"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "")
  fail("groff -ww -man -z warns about morvex.1: ${output}")
endif()

execute_process(COMMAND cpack -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${scratch}/package"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(GLOB packages "${scratch}/package/morvex_*.deb")
if(NOT result EQUAL 0 OR NOT packages)
  fail("cpack -G DEB failed: ${output}")
endif()
list(GET packages 0 package)
execute_process(COMMAND dpkg-deb -f "${package}" Package Version Depends
                RESULT_VARIABLE result OUTPUT_VARIABLE fields)
if(NOT result EQUAL 0 OR NOT fields MATCHES "Package: morvex" OR NOT fields MATCHES "Depends: [^\n]*libc6")
  fail("the package's fields: ${fields}")
endif()
execute_process(COMMAND dpkg-deb -c "${package}" OUTPUT_VARIABLE contents)
foreach(path usr/bin/morvex usr/share/man/man1/morvex.1 usr/share/doc/morvex/DOORS.md)
  if(NOT contents MATCHES "${path}")
    fail("not in the package: ${path}")
  endif()
endforeach()

file(REMOVE_RECURSE "${scratch}")
