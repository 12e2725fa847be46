# The mesh is built as one static library per tier of src/zere/TIERS (lowest first), each compiled with
# an include path that holds only the folders it may include: the foundation libraries (base,
# platform, runtime, crypto) and the mesh's units of its own and the lower tiers. An include of a
# higher tier's header then fails to compile, and since each tier links only the tiers below it, a
# call into a higher tier fails the link check (tests/layering/check_tier_links.py) too.
#
# The include paths are trees of symbolic links in the build folder (build/include-trees/<tier>/),
# made at configure time, so no source moves for them.

set(QEL_INCLUDE_TREES ${PROJECT_BINARY_DIR}/include-trees)
# The folders below the mesh: what every tier may include besides the mesh's own units.
set(QEL_FOUNDATION_FOLDERS base platform runtime crypto)

# qel_include_tree(<name> <path under src/>...): build/include-trees/<name>/ with a link per path.
function(qel_include_tree name)
  set(tree ${QEL_INCLUDE_TREES}/${name})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree})
  foreach(p ${ARGN})
    # A folder already linked whole covers its sub-folders (zere/<folder> covers zere/<folder>/<sub>).
    set(covered OFF)
    foreach(q ${ARGN})
      if(p MATCHES "^${q}/")
        set(covered ON)
      endif()
    endforeach()
    if(covered)
      continue()
    endif()
    get_filename_component(parent ${tree}/${p} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${p} ${tree}/${p} SYMBOLIC)
  endforeach()
endfunction()

qel_include_tree(foundation ${QEL_FOUNDATION_FOLDERS})

# qel_zere_tiers(<top target> <folder> [deps...]): one library qel_zere_<tier> per line of
# <folder>/TIERS, the top tier named <top target> (the one everything above the mesh links; it exports
# the whole of src/ to its users, as every folder library does). [deps...] are the foundation
# libraries every tier links.
function(qel_zere_tiers top dir)
  set(root ${PROJECT_SOURCE_DIR}/${dir})
  file(STRINGS ${root}/TIERS lines)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${root}/TIERS)
  # Every unit first: a sub-folder unit (`<folder>/<sub>`) leaves its parent's sources.
  set(tiers "")
  set(all_units "")
  foreach(line ${lines})
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX MATCH "^([a-z_]+):(.*)$" ok "${line}")
    if(NOT ok)
      message(FATAL_ERROR "${root}/TIERS: expected `<tier>: <unit> ...`, got `${line}`")
    endif()
    set(tier ${CMAKE_MATCH_1})
    string(STRIP "${CMAKE_MATCH_2}" units)
    separate_arguments(units)
    list(APPEND tiers ${tier})
    set(units_${tier} ${units})
    list(APPEND all_units ${units})
  endforeach()
  list(GET tiers -1 last)
  set(visible ${QEL_FOUNDATION_FOLDERS})
  set(below "")
  foreach(tier ${tiers})
    set(srcs "")
    foreach(u ${units_${tier}})
      file(GLOB_RECURSE s CONFIGURE_DEPENDS ${root}/${u}/*.cpp)
      foreach(other ${all_units})
        if(other MATCHES "^${u}/")
          list(FILTER s EXCLUDE REGEX "^${root}/${other}/")
        endif()
      endforeach()
      list(APPEND srcs ${s})
      list(APPEND visible zere/${u})
    endforeach()
    if(tier STREQUAL last)
      set(target ${top})
    else()
      set(target qel_zere_${tier})
    endif()
    qel_include_tree(zere_${tier} ${visible})
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PRIVATE ${QEL_INCLUDE_TREES}/zere_${tier} ${PROJECT_SOURCE_DIR}/include)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${QEL_WARNINGS}>)
    qel_unity(${target})
    target_link_libraries(${target} PUBLIC ${below} ${ARGN} ${QEL_THIRD_PARTY})
    list(PREPEND below ${target})
    get_property(libs GLOBAL PROPERTY QEL_FOLDER_LIBS)
    list(PREPEND libs ${target})
    set_property(GLOBAL PROPERTY QEL_FOLDER_LIBS "${libs}")
    set(QEL_FOLDER_LIBS "${libs}" PARENT_SCOPE)
  endforeach()
  target_include_directories(${top} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  set(QEL_ZERE_TIER_LIBS ${below} PARENT_SCOPE)
endfunction()
