# The libraries' layers, bottom up, one string per layer. A library links only libraries of layers
# below its own; libraries of one layer do not link each other. Every qx_ library outside tests/ has
# its place here, so a new one is placed on purpose.
set(QXUKEY_LAYERS
  "qx_base"
  "qx_platform"
  "qx_support qx_records qx_resources"
  "qx_transport qx_client qx_emulator qx_browsers"
  "qx_ukey"
  "qx_keys qx_filecrypt"
  "qx_broker"
  "qx_presence"
  "qx_app qx_monitor qx_doctor qx_pkcs11 qx_web"
  "qx_cli")

# Every target defined in dir and the folders below it.
function(qxukey_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    qxukey_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Stops the configure when a qx_ library links one of its own layer or above, or has no layer.
# dir: the top folder whose libraries are checked, except those of folders under skipDir (the tests'
# own helpers); the layers follow, bottom up (QXUKEY_LAYERS).
function(qxukey_check_layers dir skipDir)
  set(layers ${ARGN})
  set(rank 0)
  foreach(layer ${layers})
    string(REPLACE " " ";" names "${layer}")
    foreach(name ${names})
      set(rank_${name} ${rank})
    endforeach()
    math(EXPR rank "${rank} + 1")
  endforeach()

  qxukey_targets_below(${dir} targets)
  set(faults "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT target MATCHES "^qx_" OR NOT type MATCHES "LIBRARY$")
      continue()
    endif()
    get_target_property(source ${target} SOURCE_DIR)
    string(FIND "${source}/" "${skipDir}/" at)
    if(skipDir AND at EQUAL 0)
      continue()
    endif()
    if(NOT DEFINED rank_${target})
      string(APPEND faults "  ${target} has no layer in QXUKEY_LAYERS (cmake/QXUKeyLayers.cmake)\n")
      continue()
    endif()
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    list(APPEND links ${interface})
    # Generator expressions ($<LINK_ONLY:...>) wrap names; every qx_ name in an entry counts.
    string(REGEX MATCHALL "qx_[A-Za-z0-9_]+" used "${links}")
    list(REMOVE_DUPLICATES used)
    list(REMOVE_ITEM used ${target})
    foreach(dep ${used})
      if(DEFINED rank_${dep} AND NOT rank_${dep} LESS rank_${target})
        string(APPEND faults "  ${target} (layer ${rank_${target}}) links ${dep} (layer ${rank_${dep}})\n")
      endif()
    endforeach()
  endforeach()
  if(faults)
    message(FATAL_ERROR "The libraries break their layers:\n${faults}")
  endif()
endfunction()
