cmake_minimum_required(VERSION 3.25)
# Configures the probe tree once per case and checks that the layer check lets the sound links
# through and stops the configure, naming the link, on every other. Run with -DSOURCE=<tree>
# -DWORK=<scratch folder>.
set(cases
  "none|"
  "test-helper|"
  "upward|qx_base (layer 0) links qx_platform (layer 1)"
  "upward-private|qx_platform (layer 1) links qx_support (layer 2)"
  "interface-link|qx_records (layer 2) links qx_support (layer 2)"
  "same-layer|qx_support (layer 2) links qx_records (layer 2)"
  "unplaced|qx_extra has no layer")
set(failed "")
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 name)
  list(LENGTH parts n)
  set(expected "")
  if(n GREATER 1)
    list(GET parts 1 expected)
  endif()
  file(REMOVE_RECURSE ${WORK}/${name})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/tests/layers/probe -B ${WORK}/${name}
                    -DQXUKEY_CMAKE_DIR=${SOURCE}/cmake -DLINK_CASE=${name}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # The message is wrapped at the console's width; the check reads it as one line.
  string(REGEX REPLACE "[ \n]+" " " text "${out} ${err}")
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      string(APPEND failed "${name}: refused a sound tree:\n${err}\n")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failed "${name}: configured although ${expected}\n")
  else()
    string(FIND "${text}" "${expected}" at)
    if(at EQUAL -1)
      string(APPEND failed "${name}: stopped without naming \"${expected}\":\n${err}\n")
    endif()
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "${failed}")
endif()
