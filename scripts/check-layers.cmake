# Fails when a source under src/ includes a header of a layer above its own.
#   cmake -DSOURCE_DIR=<tree holding src/> -P scripts/check-layers.cmake
# The build runs it before anything compiles (target check_layers); docs/DEVELOPING.md, "Layers and
# include directions", explains the order. The layers, lowest first, and what each may include:
#   foundation       src/utils, src/lib, src/global, src/types   foundation
#   platform         src/platform/*.h|cpp, src/platform/fake      foundation, platform
#   commands         src/commands                                 ... platform, commands
#   services         src/service                                  ... commands, services
#   app              src/app                                      ... services, app
#   platform_system  src/platform/linux/system                    foundation, platform, platform_system
#   shell            src/platform/linux (the rest)                everything above but the entry point
# src/main.cpp, the entry point, may include any layer. An include outside these folders (the
# generated build_config.h, system headers) is not checked.
#
# Inside the services layer, cross-screen sharing (src/service/remote_desk) has three folders with
# directions of their own: session/ includes neither of the others; input/ and files/ may include
# session/ but not each other.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check-layers: pass -DSOURCE_DIR=<folder holding src/>")
endif()

set(ALLOWED_foundation foundation)
set(ALLOWED_platform foundation platform)
set(ALLOWED_commands foundation platform commands)
set(ALLOWED_services foundation platform commands services)
set(ALLOWED_app foundation platform commands services app)
set(ALLOWED_platform_system foundation platform platform_system)
set(ALLOWED_shell foundation platform commands services app platform_system shell)

# The layer of a path relative to src/ (a source file or an include); empty when none.
function(layer_of path out)
  if(path MATCHES "^(utils|lib|global|types)/")
    set(layer foundation)
  elseif(path MATCHES "^platform/linux/system/")
    set(layer platform_system)
  elseif(path MATCHES "^platform/linux/")
    set(layer shell)
  elseif(path MATCHES "^platform/fake/" OR path MATCHES "^platform/[^/]+$")
    set(layer platform)
  elseif(path MATCHES "^commands/")
    set(layer commands)
  elseif(path MATCHES "^service/")
    set(layer services)
  elseif(path MATCHES "^app/")
    set(layer app)
  else()
    set(layer "")
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

set(RD_ALLOWED_session session)
set(RD_ALLOWED_input session input)
set(RD_ALLOWED_files session files)

# The cross-screen folder of a path relative to src/; empty outside them.
function(rd_folder_of path out)
  if(path MATCHES "^service/remote_desk/(session|input|files)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
list(SORT sources)
set(violations 0)
foreach(rel ${sources})
  layer_of("${rel}" from)
  if(from STREQUAL "")
    continue()
  endif()
  rd_folder_of("${rel}" rd_from)
  file(STRINGS ${SOURCE_DIR}/src/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" inc "${line}")
    layer_of("${inc}" to)
    if(NOT rd_from STREQUAL "")
      rd_folder_of("${inc}" rd_to)
      if(NOT rd_to STREQUAL "" AND NOT rd_to IN_LIST RD_ALLOWED_${rd_from})
        string(REPLACE ";" ", " allowed "${RD_ALLOWED_${rd_from}}")
        message(NOTICE "src/${rel}: includes \"${inc}\" (cross-screen folder ${rd_to}); the ${rd_from} folder may include only: ${allowed}")
        math(EXPR violations "${violations} + 1")
        continue()
      endif()
    endif()
    if(to STREQUAL "" OR to IN_LIST ALLOWED_${from})
      continue()
    endif()
    string(REPLACE ";" ", " allowed "${ALLOWED_${from}}")
    message(NOTICE "src/${rel}: includes \"${inc}\" (layer ${to}); the ${from} layer may include only: ${allowed}")
    math(EXPR violations "${violations} + 1")
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "check-layers: ${violations} include(s) against the layer order (docs/DEVELOPING.md, \"Layers and include directions\")")
endif()
