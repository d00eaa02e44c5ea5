# Fails unless the shared library ${LIB} exports exactly the statistics
# library's six functions, and needs from qv-sdk-transport only its exports.
execute_process(COMMAND nm -D --defined-only -C ${LIB}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
set(required
  "qv_sky_watch::GetLumoraSkyWatchShareInstance()"
  "qv_sky_watch::DestroyLumoraSkyWatchShareInstance()"
  "qv_sky_watch::GetSDKVersion()"
  "qv_sky_watch::SetLogLevel(char const*)"
  "qv_sky_watch::SetLogPath(char const*)"
  "qv_sky_watch::SetLogConsole(bool)")
string(REPLACE "\n" ";" lines "${out}")
set(found)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" name "${line}")
  list(FIND required "${name}" index)
  if(index GREATER -1)
    list(APPEND found "${name}")
  else()
    message(FATAL_ERROR "unexpected export: ${name}")
  endif()
endforeach()
foreach(name IN LISTS required)
  list(FIND found "${name}" index)
  if(index EQUAL -1)
    message(FATAL_ERROR "missing export: ${name}")
  endif()
endforeach()

# What it takes from the transport library must be among that library's exports.
execute_process(COMMAND nm -D --undefined-only -C ${LIB}
  OUTPUT_VARIABLE undef RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${undef}")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^ *[A-Za-z] " "" name "${line}")
  if(name MATCHES "^qv_transport_sdk::" AND NOT name MATCHES
      "^qv_transport_sdk::(CreateClient|ReleaseClient|GetVersion|SetLogLevel|SetLogPath|SetLogConsole|CreateHttpClient)\\(")
    message(FATAL_ERROR "uses a transport name that is not exported: ${name}")
  endif()
endforeach()
message(STATUS "exports ok")
