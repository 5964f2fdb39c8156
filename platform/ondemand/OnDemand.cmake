# ombra_on_demand_library(<target> SONAME <soname> FUNCTIONS <list file>
#                         [LIBRARY <imported target>])
# A static library of stubs for the functions of a shared library that the
# program calls: the shared library is loaded when one of them is first
# called, not when the program starts (see OnDemand.h). Link <target> where
# the library itself would have been linked. With LIBRARY, <target> carries
# the library's include folders, and the library is added to
# OMBRA_ON_DEMAND_LIBRARIES, which the download carries beside the program.
set(OMBRA_ON_DEMAND_DIR ${CMAKE_CURRENT_LIST_DIR})

# ombra_carry_on_demand(<library file>)
# Adds a library the program loads by name to OMBRA_ON_DEMAND_LIBRARIES, which
# package/stage.sh carries beside the program.
function(ombra_carry_on_demand location)
  set(libraries ${OMBRA_ON_DEMAND_LIBRARIES} ${location})
  list(REMOVE_DUPLICATES libraries)
  set(OMBRA_ON_DEMAND_LIBRARIES ${libraries} CACHE INTERNAL
    "Shared libraries the program loads when it first needs them")
endfunction()

function(ombra_on_demand_library target)
  cmake_parse_arguments(ARG "" "LIBRARY;SONAME;FUNCTIONS" "" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_FUNCTIONS}
               ${OMBRA_ON_DEMAND_DIR}/OnDemand.S.in)
  file(STRINGS ${ARG_FUNCTIONS} lines REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
  set(NAME_TEXTS "")
  set(SLOTS "")
  set(NAMES "")
  set(STUBS "")
  set(index 0)
  foreach(function IN LISTS lines)
    string(APPEND NAME_TEXTS ".Lname_${index}:\n        .asciz \"${function}\"\n")
    string(APPEND SLOTS "        .quad .Lresolve_${index}\n")
    string(APPEND NAMES "        .quad .Lname_${index}\n")
    math(EXPR offset "${index} * 8")
    string(APPEND STUBS
      "        .globl ${function}\n"
      "        .hidden ${function}\n"
      "        .type ${function}, @function\n"
      "${function}:\n"
      "        jmp *.Lslots+${offset}(%rip)\n"
      ".Lresolve_${index}:\n"
      "        movl $${index}, %r11d\n"
      "        jmp .Lresolve\n"
      "        .size ${function}, .-${function}\n")
    math(EXPR index "${index} + 1")
  endforeach()
  set(COUNT ${index})
  set(SONAME ${ARG_SONAME})
  get_filename_component(FUNCTIONS ${ARG_FUNCTIONS} NAME)
  configure_file(${OMBRA_ON_DEMAND_DIR}/OnDemand.S.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.S @ONLY)

  add_library(${target} STATIC ${CMAKE_CURRENT_BINARY_DIR}/${target}.S)
  target_link_libraries(${target} PUBLIC ombra_on_demand)
  if(NOT ARG_LIBRARY)
    return()
  endif()
  # Read here: an imported target may be seen only in the folder that found it.
  get_target_property(includes ${ARG_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES)
  if(includes)
    target_include_directories(${target} INTERFACE ${includes})
  endif()
  get_target_property(location ${ARG_LIBRARY} LOCATION)
  ombra_carry_on_demand(${location})
endfunction()
