# Fails unless the shared library ${LIB} exports exactly the library's named
# functions (CreateHttpClient may be absent until the HTTP client is built).
execute_process(COMMAND nm -D --defined-only -C ${LIB}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
set(required
  "qv_transport_sdk::CreateClient(char const*)"
  "qv_transport_sdk::ReleaseClient(qv_transport_sdk::qvTransportClient*)"
  "qv_transport_sdk::GetVersion()"
  "qv_transport_sdk::SetLogLevel(char const*, char const*)"
  "qv_transport_sdk::SetLogPath(char const*, char const*)"
  "qv_transport_sdk::SetLogConsole(char const*, bool)")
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
  elseif(NOT name MATCHES "^qv_transport_sdk::CreateHttpClient\\(char const\\*, std::")
    message(FATAL_ERROR "unexpected export: ${name}")
  endif()
endforeach()
foreach(name IN LISTS required)
  list(FIND found "${name}" index)
  if(index EQUAL -1)
    message(FATAL_ERROR "missing export: ${name}")
  endif()
endforeach()
message(STATUS "exports ok")
