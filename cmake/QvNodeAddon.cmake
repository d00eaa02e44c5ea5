# Node.js add-ons built with node-addon-api against the installed Node.js headers.
#
# qv_add_node_addon(NAME <name> SOURCES <files...> [LIBS <targets...>]
#                   [INCLUDES <dirs...>] [DEFINES <defs...>] [NAPI_VERSION <n>])
#   Builds <name>.node into QV_ADDON_OUTPUT_DIR. node-addon-api's C++ exception
#   support is off (failing N-API calls leave a pending JavaScript exception);
#   the compiler's own exceptions stay on so native code may still catch its
#   own. Only the two N-API module entry points are exported. The run path is
#   $ORIGIN, where libqv-sdk-rtc.so is placed too. Linked with -z nodelete:
#   once loaded, an add-on stays mapped until the process ends, since its
#   threads, thread-locals and objects held by other libraries (engine
#   callbacks, loggers) may outlive the environment that loaded it (a Worker
#   that ends unloads what it loaded).
#
# qv_add_node_tests(DIR <dir> [TIMEOUT <seconds>] [ENV <VAR=value...>])
#   Registers each <dir>/*.test.js and *.test.mjs as its own CTest test running
#   `node --test <file>`, with QV_ADDON_DIR naming the folder of the add-ons.
#
# Both do nothing when QV_BUILD_ADDON is OFF, or when Node.js headers or
# node-addon-api are missing (with a warning: run `npm ci` in
# qv-sdk-rtc-electron).
include_guard(GLOBAL)

set(QV_ADDON_OUTPUT_DIR "${CMAKE_BINARY_DIR}/addons" CACHE INTERNAL "Folder of the built add-ons")
set(QV_NODE_ADDON_API_DIR "${CMAKE_SOURCE_DIR}/qv-sdk-rtc-electron/node_modules/node-addon-api"
    CACHE PATH "node-addon-api package folder")

find_path(QV_NODE_INCLUDE_DIR node_api.h
  HINTS /usr/include/node /usr/local/include/node
  DOC "Node.js headers (node_api.h)")
find_program(QV_NODE_EXECUTABLE NAMES node nodejs DOC "Node.js")

function(_qv_node_available out)
  set(ok TRUE)
  if(NOT QV_BUILD_ADDON)
    set(ok FALSE)
  elseif(NOT QV_NODE_INCLUDE_DIR OR NOT QV_NODE_EXECUTABLE)
    set(ok FALSE)
    set(why "Node.js or its headers (node_api.h) not found")
  elseif(NOT EXISTS "${QV_NODE_ADDON_API_DIR}/napi.h")
    set(ok FALSE)
    set(why "node-addon-api not installed; run `npm ci` in qv-sdk-rtc-electron")
  endif()
  if(NOT ok AND why)
    get_property(warned GLOBAL PROPERTY QV_NODE_ADDON_WARNED)
    if(NOT warned)
      message(WARNING "Node.js add-ons and their tests are skipped: ${why}")
      set_property(GLOBAL PROPERTY QV_NODE_ADDON_WARNED TRUE)
    endif()
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

function(qv_add_node_addon)
  cmake_parse_arguments(ARG "" "NAME;NAPI_VERSION" "SOURCES;LIBS;INCLUDES;DEFINES" ${ARGN})
  _qv_node_available(ok)
  if(NOT ok)
    return()
  endif()
  if(NOT ARG_NAPI_VERSION)
    set(ARG_NAPI_VERSION 8)
  endif()

  add_library(${ARG_NAME} MODULE ${ARG_SOURCES})
  target_include_directories(${ARG_NAME} SYSTEM PRIVATE ${QV_NODE_INCLUDE_DIR} ${QV_NODE_ADDON_API_DIR})
  target_include_directories(${ARG_NAME} PRIVATE ${ARG_INCLUDES})
  target_compile_definitions(${ARG_NAME} PRIVATE
    NAPI_VERSION=${ARG_NAPI_VERSION}
    NAPI_DISABLE_CPP_EXCEPTIONS
    NODE_ADDON_API_DISABLE_CPP_EXCEPTIONS
    BUILDING_NODE_EXTENSION
    ${ARG_DEFINES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS})

  # Export nothing but the module entry, also from static libraries linked in.
  set(version_script "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}.exports")
  file(WRITE "${version_script}"
    "{\n  global:\n    napi_register_module_v1;\n    node_api_module_get_api_version_v1;\n  local: *;\n};\n")
  target_link_options(${ARG_NAME} PRIVATE
    "LINKER:--version-script=${version_script}"
    "LINKER:--exclude-libs,ALL"
    "LINKER:-z,nodelete")
  set_property(TARGET ${ARG_NAME} APPEND PROPERTY LINK_DEPENDS "${version_script}")

  set_target_properties(${ARG_NAME} PROPERTIES
    PREFIX ""
    SUFFIX ".node"
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY "${QV_ADDON_OUTPUT_DIR}"
    BUILD_RPATH "\$ORIGIN"
    INSTALL_RPATH "\$ORIGIN")
endfunction()

function(qv_add_node_tests)
  cmake_parse_arguments(ARG "" "DIR;TIMEOUT" "ENV" ${ARGN})
  _qv_node_available(ok)
  if(NOT ok OR NOT QV_BUILD_TESTS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 180)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS "${ARG_DIR}/*.test.js" "${ARG_DIR}/*.test.mjs")
  file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${ARG_DIR}")
  string(REPLACE "/" "." folder "${folder}")
  foreach(file IN LISTS tests)
    get_filename_component(name "${file}" NAME)
    string(REGEX REPLACE "\\.test\\.m?js$" "" name "${name}")
    add_test(NAME node.${folder}.${name}
      COMMAND ${QV_NODE_EXECUTABLE} --test "${file}"
      WORKING_DIRECTORY "${ARG_DIR}")
    set(env "QV_ADDON_DIR=${QV_ADDON_OUTPUT_DIR}" ${ARG_ENV})
    set_tests_properties(node.${folder}.${name} PROPERTIES
      TIMEOUT ${ARG_TIMEOUT}
      LABELS node
      ENVIRONMENT "${env}")
  endforeach()
endfunction()
