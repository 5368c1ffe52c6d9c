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

get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
list(SORT sources)
set(violations 0)
foreach(rel ${sources})
  layer_of("${rel}" from)
  if(from STREQUAL "")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/src/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" inc "${line}")
    layer_of("${inc}" to)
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
