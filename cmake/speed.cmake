# What keeps the build cheap enough for a 2-core CI machine (the figures are in the commits that added
# each lever). None of it changes what the programs do.
#
#   QEL_DEBUG_INFO  debug information of RelWithDebInfo and Debug builds. -g1 keeps the line tables, so
#                   backtraces, sanitizer reports and gdb still give file:line; it leaves out variable
#                   locations and types, whose generation (var-tracking) and size were a third of the
#                   compile time of the coroutine-heavy units and most of the build folder's size.
#                   -DQEL_DEBUG_INFO=-g for a debugging session that needs to print variables.
#   QEL_LINKER      mold when installed (scripts/deps.sh installs it), else lld, else the default ld.
#   QEL_COMPRESS_DEBUG_INFO  linked programs and libraries carry their debug sections compressed:
#                   line tables were about 85 % of every test program (each links the folder libraries
#                   statically), so the build folder shrinks by a large part; gdb and addr2line read
#                   compressed sections as they are. Object files carry theirs compressed too: the
#                   objects' line tables were over half of the build folder, the compressed ones are
#                   about half the size, and neither the compile nor mold's link (which reads
#                   compressed input) got measurably slower. zstd where it can be (the assembler and
#                   mold write it, gdb 13 and binutils 2.40 read it): the programs and libraries are
#                   8 % smaller than with zlib (1,073 MB -> 982 MB; the objects hardly change, their
#                   size being mostly relocations and section headers). The sanitizer and fuzz builds
#                   keep zlib: the symbolizer of g++ 12's sanitizer runtime reads no zstd, and its
#                   reports would lose their file:line.
#   QEL_THIN_ARCHIVES  the folder libraries are thin archives (an index and the paths of their
#                   objects) instead of a second copy of every object: the copies were 240 MB of the
#                   build folder. They are built and linked only here (nothing installs them).
#                   With the leaner test header below, these took the build folder from 2,239 MB to
#                   1,835 MB.
#   QEL_TEST_OPTIMIZE  the test programs' own code (tests/, the helper processes, the fuzz replay) is
#                   compiled at -Og in optimised builds; the libraries they link and test keep the
#                   build type's -O2, so what runs under test is the code that ships. Code generation
#                   was two thirds of a test batch's compile time, -Og takes 40 % off it (test_zereos:
#                   78 s -> 43 s), and the test code is waits, fixtures and assertions, not hot loops.
#   QEL_PCH         precompiled headers, below.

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
set(QEL_TEST_OPTIMIZE "-Og" CACHE STRING
  "Optimisation flag of the test programs' own code in optimised builds (empty: the build type's)")
# qel_test_code(<target>): <target> is test code (a test program, a helper process a test starts, the
# support library), compiled at QEL_TEST_OPTIMIZE in the optimised build types.
function(qel_test_code target)
  if(QEL_TEST_OPTIMIZE AND TARGET ${target})
    target_compile_options(${target} PRIVATE
      $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:RelWithDebInfo,Release,MinSizeRel>>:${QEL_TEST_OPTIMIZE}>)
  endif()
endfunction()

# qel_test_optimized(<target> <file names...>): the sources of <target> with one of these names keep
# the build type's -O2, compiled on their own (a source with options of its own leaves the unity
# batches) from their own includes (the tests' precompiled header is made at QEL_TEST_OPTIMIZE).
function(qel_test_optimized target)
  if(NOT QEL_TEST_OPTIMIZE OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  foreach(src ${srcs})
    get_filename_component(n ${src} NAME)
    if(n IN_LIST ARGN)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES
        COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo,Release>:-O2>" SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

option(QEL_COMPRESS_DEBUG_INFO "Compress the debug sections of objects, programs and libraries" ON)
# zstd needs mold (lld 14 writes only zlib).
if(QEL_SANITIZE OR QEL_FUZZ OR NOT QEL_LINKER_USED STREQUAL "mold")
  set(QEL_DEBUG_COMPRESSION_DEFAULT zlib)
else()
  set(QEL_DEBUG_COMPRESSION_DEFAULT zstd)
endif()
set(QEL_DEBUG_COMPRESSION ${QEL_DEBUG_COMPRESSION_DEFAULT} CACHE STRING
  "Compression of the debug sections: zstd, or zlib (what the sanitizers' symbolizer reads)")
if(QEL_COMPRESS_DEBUG_INFO)
  add_link_options(-Wl,--compress-debug-sections=${QEL_DEBUG_COMPRESSION})
  if(QEL_DEBUG_COMPRESSION STREQUAL "zlib")
    add_compile_options(-gz)
  else()
    # g++ 12 knows only zlib for -gz; the assembler (binutils 2.40) writes zstd when asked directly.
    add_compile_options(-Wa,--compress-debug-sections=${QEL_DEBUG_COMPRESSION})
  endif()
endif()
option(QEL_THIN_ARCHIVES "Make the folder libraries thin archives (no second copy of their objects)" ON)
if(QEL_THIN_ARCHIVES)
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()
message(STATUS "qel: linker ${QEL_LINKER_USED}, debug information ${QEL_DEBUG_INFO} (${QEL_DEBUG_COMPRESSION})")

# qel_unity(<target>): the target's sources are compiled in batches of QEL_UNITY_BATCH files, one
# translation unit each, so that the headers every file of a folder includes (and the templates they
# instantiate: coroutine frames, std::expected, fmt) are compiled once per batch instead of once per
# file. A file that cannot share a batch (two file-local helpers of the same name, a macro it defines)
# gets `set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)`.
# 32 files a batch: each batch still compiles every inline function and template it uses (the sharded
# map, Asio's coroutine frames and executors), so fewer, larger batches repeat less of it (two batches
# of 16 mesh service files: 81.6 s of processor time, the same 32 files as one: 70.7 s, in the same
# minute). A 2-core machine still has several batches to run at any time; the largest compiler takes
# 2.1 GB of memory (1.7 GB at 16).
option(QEL_UNITY "Compile the libraries and test programs in unity batches" ON)
set(QEL_UNITY_BATCH 32 CACHE STRING "Source files per unity batch")
#
# g++ reports -Wsubobject-linkage for a type defined outside the main file (here: in a .cpp the batch
# includes, such as a coroutine's frame) with a member of a file-local type, which in a batch is every
# file but none of them a header; a build with -DQEL_UNITY=OFF still gives that diagnostic for headers.
function(qel_unity target)
  if(QEL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QEL_UNITY_BATCH})
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# qel_no_unity(<target> <file names...>): the sources of <target> with one of these file names (in any
# folder, so that the list holds when files move) are compiled on their own, outside the batches. For
# files whose file-local helpers share a name with those of another file of the same target: a batch
# that holds both fails to compile (redefinition, ambiguous call), so a new clash shows as an error.
function(qel_no_unity target)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  foreach(src ${srcs})
    get_filename_component(n ${src} NAME)
    if(n IN_LIST ARGN)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# qel_pch(<group> <target>): <target> compiles its C++ files with the precompiled headers of <group>.
# TEST: GoogleTest, fmt and nlohmann/json with the standard headers around them (not GoogleMock, which
# no test uses and which made the header a tenth larger; not Asio:
# its headers define the error categories whose code is compiled in src/runtime, which the tests of the
# lowest folders do not link); PYTHON: pybind11 and the binding
# frame that nearly every file of the module includes (about 10 s of parsing per file, and those files
# are compiled one by one). The first target of a group builds the precompiled header, the others reuse
# it, so each group's headers are compiled once: the targets of a group share their compile options
# (g++ refuses a precompiled header made with other code-generation options, and -Winvalid-pch with
# -Werror makes that refusal an error rather than a silently slower build). The folder libraries have
# none: their unity batches spend nearly all of their time generating code, and a precompiled header
# made them no faster (qel_zere_service: 260 s without, 268 s with). -DQEL_PCH=OFF compiles every file
# from its own includes (what a check for a missing include wants).
option(QEL_PCH "Precompiled headers for the test programs and the Python module" ON)
set(QEL_PCH_TEST_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <deque> <expected> <functional> <map> <memory> <mutex>
  <optional> <set> <span> <string> <string_view> <thread> <unordered_map> <unordered_set> <utility> <variant>
  <vector> <fmt/format.h> <nlohmann/json.hpp> <gtest/gtest.h>)
set_property(GLOBAL PROPERTY QEL_PCH_TEST "")
set_property(GLOBAL PROPERTY QEL_PCH_PYTHON "")

function(qel_pch group target)
  if(NOT QEL_PCH OR NOT TARGET ${target})
    return()
  endif()
  get_property(first GLOBAL PROPERTY QEL_PCH_${group})
  if(first)
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${first})
    return()
  endif()
  set(headers "")
  foreach(h ${QEL_PCH_${group}_HEADERS})
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
  set_property(GLOBAL PROPERTY QEL_PCH_${group} ${target})
endfunction()
