# Folders whose children are added as they appear, so that each topic keeps its own CMakeLists.
function(qxukey_add_child_dirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# One static library per folder, made of every source file in it.
function(qxukey_folder_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  qxukey_target(${name})
endfunction()

# A GoogleTest executable for one folder's units; every *_test.cpp of the folder.
function(qxukey_unit_test name)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads
    nlohmann_json::nlohmann_json)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  qxukey_target(${name})
  # Tests find the programs and the shipped files without any environment.
  target_link_libraries(${name} PRIVATE qx_test_paths)
  # PROPERTIES: test properties of every test in it (labels, a longer time-out).
  if(ARG_PROPERTIES)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${ARG_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# The installed programs carry the settings and data folders of the configured prefix; an install
# under another prefix would leave them looking elsewhere, so it stops and says what to do.
# (DESTDIR, as packaging uses, keeps the prefix.)
function(qxukey_install_prefix_check)
  install(CODE "
    if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
      message(FATAL_ERROR \"This build was configured for the prefix ${CMAKE_INSTALL_PREFIX}, where its \"
        \"programs look for their settings; configure it with -DCMAKE_INSTALL_PREFIX=\${CMAKE_INSTALL_PREFIX} \"
        \"to install there, or use DESTDIR to stage an install.\")
    endif()")
endfunction()

# A rule for <name>.gz in the binary folder from the source file <name>; its path lands in <out>.
function(qxukey_gzip source out)
  get_filename_component(name ${source} NAME)
  set(gz ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -DIN=${source} -DOUT=${gz} -P ${PROJECT_SOURCE_DIR}/cmake/Gzip.cmake
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/Gzip.cmake
    VERBATIM)
  set(${out} ${gz} PARENT_SCOPE)
endfunction()

# A test that runs other projects' programs (NSS's modutil and certutil) which load this build's
# PKCS#11 module: in a sanitized build the module loads into them only behind the sanitizers'
# run-time, which QXUKEY_FOREIGN_PRELOAD then names (tests/system/common/foreign_program.h).
function(qxukey_foreign_preload target)
  if(NOT QXUKEY_SANITIZE)
    return()
  endif()
  set(preload "")
  foreach(lib asan ubsan)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${lib}.so OUTPUT_VARIABLE path
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND preload ${path})
  endforeach()
  list(JOIN preload ":" preload)
  target_compile_definitions(${target} PRIVATE QXUKEY_FOREIGN_PRELOAD="${preload}")
endfunction()
