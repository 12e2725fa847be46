# What keeps the build cheap enough for a 2-core CI machine (the figures are in the commits that added
# each lever). None of it changes what the programs do.
#
#   QEL_DEBUG_INFO  debug information of RelWithDebInfo and Debug builds. -g1 keeps the line tables, so
#                   backtraces, sanitizer reports and gdb still give file:line; it leaves out variable
#                   locations and types, whose generation (var-tracking) and size were a third of the
#                   compile time of the coroutine-heavy units and most of the build folder's size.
#                   -DQEL_DEBUG_INFO=-g for a debugging session that needs to print variables.
#   QEL_LINKER      mold when installed (scripts/deps.sh installs it), else lld, else the default ld.

set(QEL_DEBUG_INFO "-g1" CACHE STRING "Debug information flag of RelWithDebInfo and Debug builds")
set(QEL_LINKER "auto" CACHE STRING "Linker: auto (mold, else lld, else the compiler's default), mold, lld or default")

foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O2 ${QEL_DEBUG_INFO} -DNDEBUG")
  set(CMAKE_${lang}_FLAGS_DEBUG "${QEL_DEBUG_INFO}")
endforeach()

if(QEL_LINKER STREQUAL "auto")
  find_program(QEL_MOLD_PROGRAM mold)
  find_program(QEL_LLD_PROGRAM ld.lld)
  if(QEL_MOLD_PROGRAM)
    set(QEL_LINKER_USED mold)
  elseif(QEL_LLD_PROGRAM)
    set(QEL_LINKER_USED lld)
  else()
    set(QEL_LINKER_USED default)
  endif()
else()
  set(QEL_LINKER_USED ${QEL_LINKER})
endif()
if(NOT QEL_LINKER_USED STREQUAL "default")
  add_link_options(-fuse-ld=${QEL_LINKER_USED})
endif()
message(STATUS "qel: linker ${QEL_LINKER_USED}, debug information ${QEL_DEBUG_INFO}")

