# Warnings for our own code; third-party headers come in as system includes. g++ 12 reports
# -Wmaybe-uninitialized falsely inside std::expected / std::optional moves once coroutines are
# inlined, so that one diagnostic is off. It also inlines Asio's recycling coroutine frame allocator
# and then takes the allocator's matched allocation and release for a mismatch, so
# -Wmismatched-new-delete is off as well (for every coroutine, in every build, sanitizers included).
# -Werror only where QEL_WERROR is on (this project's own builds; not a parent's add_subdirectory).
set(QEL_WERROR_FLAG "")
if(QEL_WERROR)
  set(QEL_WERROR_FLAG -Werror)
endif()
set(QEL_WARNINGS -Wall -Wextra ${QEL_WERROR_FLAG} -Wno-missing-field-initializers -Wno-maybe-uninitialized
  -Wno-mismatched-new-delete)

set_property(GLOBAL PROPERTY QEL_FOLDER_LIBS "")

# qel_folder_library(<target> <folder> [deps...]): one static, position-independent library built
# from every .cpp under <folder>. A folder with no sources yet makes no target.
function(qel_folder_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/${dir}/*.c)
  if(NOT srcs)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  # The foundation libraries below the mesh show their users only each other, so that the mesh's
  # tiers, which link them, do not get the whole of src/ on their include path through them.
  get_filename_component(folder ${dir} NAME)
  if(DEFINED QEL_FOUNDATION_FOLDERS AND folder IN_LIST QEL_FOUNDATION_FOLDERS)
    target_include_directories(${name} PUBLIC ${QEL_INCLUDE_TREES}/foundation ${PROJECT_SOURCE_DIR}/include)
  else()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  endif()
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${QEL_WARNINGS}>)
  qel_unity(${name})
  # The one unit that compiles Asio itself (all of its sources) stays on its own.
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/runtime/asio_impl.cpp TARGET_DIRECTORY ${name}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set(present "")
  foreach(dep ${ARGN})
    if(TARGET ${dep})
      list(APPEND present ${dep})
    endif()
  endforeach()
  target_link_libraries(${name} PUBLIC ${present} ${QEL_THIRD_PARTY})
  get_property(libs GLOBAL PROPERTY QEL_FOLDER_LIBS)
  list(PREPEND libs ${name})
  set_property(GLOBAL PROPERTY QEL_FOLDER_LIBS "${libs}")
  set(QEL_FOLDER_LIBS "${libs}" PARENT_SCOPE)
endfunction()
