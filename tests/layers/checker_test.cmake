# Runs the layer checker on fixtures/clean (must pass, print nothing) and fixtures/upward (must fail,
# naming each upward include with its file and the rule, and nothing else), the cross-screen folders
# (session/, input/, files/) included.
function(run_checker tree out_rc out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FIXTURES}/${tree} -P ${CHECKER}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

set(failures "")

run_checker(clean rc text)
if(NOT rc EQUAL 0)
  string(APPEND failures "clean tree refused (exit ${rc}):\n${text}\n")
endif()
if(NOT text STREQUAL "")
  string(APPEND failures "clean tree printed:\n${text}\n")
endif()

run_checker(upward rc text)
if(rc EQUAL 0)
  string(APPEND failures "upward tree passed:\n${text}\n")
endif()
set(expected
  "src/utils/log.h: includes \"platform/cursor.h\" (layer platform); the foundation layer may include only: foundation"
  "src/commands/dispatcher.cpp: includes \"service/remote_desk/session/protocol.h\" (layer services); the commands layer may include only: foundation, platform, commands"
  "src/service/remote_desk/session/session.cpp: includes \"app/run.h\" (layer app); the services layer may include only: foundation, platform, commands, services"
  "src/platform/linux/system/x11_cursor.cpp: includes \"service/remote_desk/session/protocol.h\" (layer services); the platform_system layer may include only: foundation, platform, platform_system"
  "src/service/remote_desk/session/session.cpp: includes \"service/remote_desk/input/capture.h\" (cross-screen folder input); the session folder may include only: session"
  "src/service/remote_desk/input/capture.cpp: includes \"service/remote_desk/files/sender.h\" (cross-screen folder files); the input folder may include only: session, input"
  "check-layers: 6 include(s) against the layer order")
foreach(line IN LISTS expected)
  string(FIND "${text}" "${line}" at)
  if(at EQUAL -1)
    string(APPEND failures "upward tree: missing \"${line}\" in:\n${text}\n")
  endif()
endforeach()
# Allowed includes of the same tree are not reported.
foreach(allowed "platform/linux/system/x11_cursor.h" "src/app/run.cpp" "src/main.cpp" "fake_cursor.h"
        "src/service/remote_desk/files/sender.cpp")
  string(FIND "${text}" "${allowed}" at)
  if(NOT at EQUAL -1)
    string(APPEND failures "upward tree: an allowed include was reported (${allowed}):\n${text}\n")
  endif()
endforeach()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
