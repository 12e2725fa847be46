# Runs at install time (install(CODE) in install.cmake): fills qel.pc.in for the prefix of this install
# and installs the result into <libdir>/pkgconfig.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${QEL_PC_${dir}}")
    set(QEL_PC_FULL_${dir} "${QEL_PC_${dir}}")
    set(QEL_PC_REF_${dir} "${QEL_PC_${dir}}")
  else()
    set(QEL_PC_FULL_${dir} "${CMAKE_INSTALL_PREFIX}/${QEL_PC_${dir}}")
    set(QEL_PC_REF_${dir} "\${prefix}/${QEL_PC_${dir}}")
  endif()
endforeach()
set(QEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file("${QEL_PC_TEMPLATE}" "${QEL_PC_STAGED}" @ONLY)
file(INSTALL DESTINATION "${QEL_PC_FULL_LIBDIR}/pkgconfig" TYPE FILE FILES "${QEL_PC_STAGED}")
