# Read by cpack: a customer's package comes from a release build for the system prefix.
if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian package needs a build configured with -DCMAKE_INSTALL_PREFIX=/usr "
    "(this one: ${CPACK_PACKAGING_INSTALL_PREFIX}).")
endif()
if(NOT CPACK_QXUKEY_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" OR CPACK_QXUKEY_INSTRUMENTED MATCHES "ON")
  message(FATAL_ERROR "The Debian package needs a release build without sanitizers or fuzzing "
    "(this one: '${CPACK_QXUKEY_BUILD_TYPE}').")
endif()
