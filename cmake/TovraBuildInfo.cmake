# cmake -DEXTENSION=<_core.so> -DOUTPUT=<_build_info.py> -DTORCH_VERSION=<v> -DTORCH_LIBRARY_DIR=<dir> -P TovraBuildInfo.cmake
#
# Writes the Python module that tells tovra/_build.py what this build needs where it is
# imported: the torch release, and for every shared library the extension names (its ELF
# NEEDED entries), the Debian package that held it on the build machine. LibTorch's own
# libraries come with torch and are left out. Written only when it changes.

execute_process(COMMAND readelf -d "${EXTENSION}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf cannot read ${EXTENSION}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" entries "${dynamic}")
# Where the loader finds each one here: "\tlibfmt.so.9 => /lib/x86_64-linux-gnu/libfmt.so.9 (0x…)".
execute_process(COMMAND ldd "${EXTENSION}" OUTPUT_VARIABLE resolved ERROR_QUIET)
string(REPLACE "\n" ";" resolved_lines "${resolved}")
foreach(line IN LISTS resolved_lines)
  if(line MATCHES "^[ \t]*([^ \t]+) => (/[^ ]+)")
    set("where_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  endif()
endforeach()

set(lines "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" soname "${entry}")
  if(EXISTS "${TORCH_LIBRARY_DIR}/${soname}" OR soname MATCHES "^lib(torch|c10|shm)")
    continue()
  endif()
  set(path "${where_${soname}}")
  set(package "")
  if(path)
    execute_process(COMMAND dpkg-query -S "${path}" OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0)
      # dpkg records the path the package put the file at; /lib is /usr/lib on merged systems.
      get_filename_component(real "${path}" REALPATH)
      string(REGEX REPLACE "^/lib/" "/usr/lib/" real "${real}")
      execute_process(COMMAND dpkg-query -S "${real}" OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
    endif()
    if(status EQUAL 0)
      string(REGEX REPLACE "^([^:]+):.*" "\\1" package "${owner}")
      string(STRIP "${package}" package)
    endif()
  endif()
  string(APPEND lines "    \"${soname}\": \"${package}\",\n")
endforeach()

set(content "\"\"\"What this build of tovra needs where it is imported (written by cmake/TovraBuildInfo.cmake).\"\"\"

# The torch release the extension was built against.
TORCH_VERSION = \"${TORCH_VERSION}\"

# Each shared library the extension loads besides LibTorch's, and the Debian package that
# held it on the build machine (empty where none did).
SYSTEM_LIBRARIES = {
${lines}}
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
