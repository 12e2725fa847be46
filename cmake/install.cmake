# What `cmake --install <build> [--prefix P]` puts in place for C and C++ users: libqel.so with its
# soname link, qel.h, the CMake package (find_package(qel) gives the target qel::qel) and qel.pc for
# pkg-config. The Python package is installed by pip (pyproject.toml), not by these rules.
include(CMakePackageConfigHelpers)

set(QEL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/qel)

install(TARGETS qel EXPORT qelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The installed library is stripped of its debug information and local symbols (the build folder's copy
# keeps them for backtraces), whichever way the install runs: a plain `cmake --install` as well as
# --strip. With QEL_INSTALL_DEBUG_INFO the debug information is installed beside it in a file of its own,
# <libdir>/.debug/libqel.so.<version>.debug, which the library names (.gnu_debuglink) and debuggers find.
# The install script also takes it as a -D of its own: cmake -DQEL_INSTALL_DEBUG_INFO=ON -P cmake_install.cmake.
option(QEL_INSTALL_DEBUG_INFO "Install the debug information of libqel.so in a separate file" OFF)
install(CODE "
  if(NOT DEFINED QEL_INSTALL_DEBUG_INFO)
    set(QEL_INSTALL_DEBUG_INFO ${QEL_INSTALL_DEBUG_INFO})
  endif()
  set(QEL_STRIP_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  if(NOT IS_ABSOLUTE \"\${QEL_STRIP_LIBDIR}\")
    set(QEL_STRIP_LIBDIR \"\${CMAKE_INSTALL_PREFIX}/\${QEL_STRIP_LIBDIR}\")
  endif()
  set(QEL_STRIP_LIB \"\$ENV{DESTDIR}\${QEL_STRIP_LIBDIR}/$<TARGET_FILE_NAME:qel>\")
  set(QEL_DEBUG_FILE \"\$ENV{DESTDIR}\${QEL_STRIP_LIBDIR}/.debug/$<TARGET_FILE_NAME:qel>.debug\")
  if(QEL_INSTALL_DEBUG_INFO)
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${QEL_STRIP_LIBDIR}/.debug\")
    message(STATUS \"Installing: \${QEL_DEBUG_FILE}\")
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug \"\${QEL_STRIP_LIB}\" \"\${QEL_DEBUG_FILE}\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${QEL_STRIP_LIB}\" COMMAND_ERROR_IS_FATAL ANY)
  if(QEL_INSTALL_DEBUG_INFO)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" \"--add-gnu-debuglink=\${QEL_DEBUG_FILE}\" \"\${QEL_STRIP_LIB}\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
")
install(EXPORT qelTargets NAMESPACE qel:: DESTINATION ${QEL_CMAKE_PACKAGE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/qelConfig.cmake INSTALL_DESTINATION ${QEL_CMAKE_PACKAGE_DIR})
# Every 0.x release keeps the soname libqel.so.0, so a request for 0.y accepts any later 0.x.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/qelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/qelConfig.cmake ${PROJECT_BINARY_DIR}/package/qelConfigVersion.cmake
  DESTINATION ${QEL_CMAKE_PACKAGE_DIR})

# qel.pc names absolute folders, so it is written when the install runs: only then is the prefix known
# (`--prefix` replaces the one given at configure time).
install(CODE "
  set(QEL_PC_VERSION \"${PROJECT_VERSION}\")
  set(QEL_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QEL_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QEL_PC_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/qel.pc.in\")
  set(QEL_PC_STAGED \"${PROJECT_BINARY_DIR}/package/qel.pc\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_pc.cmake\")
")
