# What `cmake --install <build> [--prefix P]` puts in place for C and C++ users: libqel.so with its
# soname link, qel.h, the CMake package (find_package(qel) gives the target qel::qel) and qel.pc for
# pkg-config. The Python package is installed by pip (pyproject.toml), not by these rules.
include(CMakePackageConfigHelpers)

set(QEL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel)

install(TARGETS qel EXPORT qelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The installed library is stripped of its debug information and local symbols (the build folder's copy
# keeps them for backtraces), whichever way the install runs: a plain `cmake --install` as well as --strip.
install(CODE "
  set(QEL_STRIP_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  if(NOT IS_ABSOLUTE \"\${QEL_STRIP_LIBDIR}\")
    set(QEL_STRIP_LIBDIR \"\${CMAKE_INSTALL_PREFIX}/\${QEL_STRIP_LIBDIR}\")
  endif()
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
    \"\$ENV{DESTDIR}\${QEL_STRIP_LIBDIR}/$<TARGET_FILE_NAME:qel>\" COMMAND_ERROR_IS_FATAL ANY)
")
install(EXPORT qelTargets NAMESPACE qel:: DESTINATION ${QEL_CMAKE_PACKAGE_DIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/qelConfig.cmake INSTALL_DESTINATION ${QEL_CMAKE_PACKAGE_DIR})
# Every 0.x release keeps the soname libqel.so.0, so a request for 0.y accepts any later 0.x.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/qelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/qelConfig.cmake ${CMAKE_BINARY_DIR}/package/qelConfigVersion.cmake
  DESTINATION ${QEL_CMAKE_PACKAGE_DIR})

# qel.pc names absolute folders, so it is written when the install runs: only then is the prefix known
# (`--prefix` replaces the one given at configure time).
install(CODE "
  set(QEL_PC_VERSION \"${PROJECT_VERSION}\")
  set(QEL_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QEL_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QEL_PC_TEMPLATE \"${CMAKE_SOURCE_DIR}/cmake/qel.pc.in\")
  set(QEL_PC_STAGED \"${CMAKE_BINARY_DIR}/package/qel.pc\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_pc.cmake\")
")
