# ostrel_schema(NAME <set> NAMESPACE <ns> SCHEMAS <files or dirs>... [DEPENDS <set>...] [LIBS <targets>...]
#               [TARGET <library>] [SOURCES_VAR <var>] [JSON_SOURCES_VAR <jvar>] [NO_LIBRARY] [UNITY <batch>])
#
# One component's schema set: its files (a directory stands for all its *.schema files), its C++
# namespace and the schema sets it may import (DEPENDS, defined earlier: imports follow the
# component dependencies). The generated C++ goes to ${CMAKE_CURRENT_BINARY_DIR}/gen/<set>,
# headers under <ns with :: as />/gen/ (ostrel::tasks -> "ostrel/tasks/gen/types.hpp"), and is
# built into the static library TARGET (default ostrel-<set>-gen, alias ostrel::<set>-gen), which
# links ostrel::json, ostrel::store-core, the libraries of DEPENDS and LIBS (the components
# whose headers the set's externs name). With NO_LIBRARY only the sources are returned (in
# SOURCES_VAR and, for the JSON codecs, JSON_SOURCES_VAR). The include directory is in
# <set>_SCHEMA_INCLUDE_DIR; its private/ subdirectory holds the generated internals (*_impl.hpp),
# which only the set's library (and a component that compiles generated dispatchers) includes. The generator runs again when a schema file of the set or of a set
# it depends on, or the generator itself, changes; a schema error fails the build with
# `file:line: message`. The library compiles its sources in batches of UNITY files (default: all
# in one): each source parses the set's headers and those it imports, which for a small set is
# nearly all of its compile time; a large set names a smaller batch to keep its sources apart.
#
# ostrel_typegen(OUT_DIR <dir> SCHEMA_DIR <dir> SOURCES_VAR <var> [JSON_SOURCES_VAR <jvar>]
#                [NAME <set>] [NAMESPACE <ns>])
#
# The store-layout form used by the generator's own tests: generates SCHEMA_DIR into OUT_DIR
# and returns the sources, without a library or a registered set.
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)
set(OSTREL_TYPEGEN_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "Directory of the type generator")
set(OSTREL_TYPEGEN_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "Python interpreter of the type generator")
set(OSTREL_SCHEMA_SETS_FILE ${CMAKE_BINARY_DIR}/schema-sets.json CACHE INTERNAL "Schema sets of the build")

# Expands files and directories to schema files.
function(_ostrel_schema_files out)
  set(files "")
  foreach(item IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${item})
      set(item ${CMAKE_CURRENT_SOURCE_DIR}/${item})
    endif()
    if(IS_DIRECTORY ${item})
      file(GLOB found CONFIGURE_DEPENDS ${item}/*.schema)
      list(APPEND files ${found})
    else()
      list(APPEND files ${item})
    endif()
  endforeach()
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Generates the files of one set; returns the .cpp files in two lists.
function(_ostrel_schema_generate)
  cmake_parse_arguments(G "" "NAME;NAMESPACE;OUT_DIR;SOURCES_VAR;JSON_SOURCES_VAR;SETS_FILE"
                        "FILES;DEPENDS;DEPEND_FILES" ${ARGN})
  file(GLOB generator CONFIGURE_DEPENDS ${OSTREL_TYPEGEN_DIR}/__main__.py ${OSTREL_TYPEGEN_DIR}/typegen/*.py)
  execute_process(
    COMMAND ${OSTREL_TYPEGEN_PYTHON} -B ${OSTREL_TYPEGEN_DIR} outputs --namespace ${G_NAMESPACE} ${G_FILES}
    OUTPUT_VARIABLE names OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE problem
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "typegen: cannot list the outputs of schema set ${G_NAME}: ${problem}")
  endif()
  string(REPLACE "\n" ";" names "${names}")
  set(outputs "")
  set(sources "")
  set(json_sources "")
  foreach(name IN LISTS names)
    list(APPEND outputs ${G_OUT_DIR}/${name})
    if(name MATCHES "(^|/)json_[^/]*\\.cpp$")
      list(APPEND json_sources ${G_OUT_DIR}/${name})
    elseif(name MATCHES "\\.cpp$")
      list(APPEND sources ${G_OUT_DIR}/${name})
    endif()
  endforeach()
  set(set_args --set ${G_NAME} --namespace ${G_NAMESPACE})
  if(G_DEPENDS)
    list(APPEND set_args --depends ${G_DEPENDS})
  endif()
  if(G_SETS_FILE)
    list(APPEND set_args --sets ${G_SETS_FILE})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${OSTREL_TYPEGEN_PYTHON} -B ${OSTREL_TYPEGEN_DIR} cpp --out ${G_OUT_DIR} ${set_args} ${G_FILES}
    DEPENDS ${G_FILES} ${G_DEPEND_FILES} ${generator} ${G_SETS_FILE}
    COMMENT "Generating C++ types of schema set ${G_NAME}"
    VERBATIM)
  set(${G_SOURCES_VAR} ${sources} PARENT_SCOPE)
  if(G_JSON_SOURCES_VAR)
    set(${G_JSON_SOURCES_VAR} ${json_sources} PARENT_SCOPE)
  endif()
endfunction()

function(ostrel_schema)
  cmake_parse_arguments(S "NO_LIBRARY" "NAME;NAMESPACE;TARGET;SOURCES_VAR;JSON_SOURCES_VAR;UNITY"
                        "SCHEMAS;DEPENDS;LIBS" ${ARGN})
  if(NOT S_NAME OR NOT S_NAMESPACE OR NOT S_SCHEMAS)
    message(FATAL_ERROR "ostrel_schema needs NAME, NAMESPACE and SCHEMAS")
  endif()
  get_property(known GLOBAL PROPERTY OSTREL_SCHEMA_SETS)
  if(S_NAME IN_LIST known)
    message(FATAL_ERROR "ostrel_schema: schema set ${S_NAME} is defined twice")
  endif()
  _ostrel_schema_files(files ${S_SCHEMAS})
  set(depend_files "")
  set(closure ${S_DEPENDS})
  foreach(dep IN LISTS S_DEPENDS)
    if(NOT dep IN_LIST known)
      message(FATAL_ERROR "ostrel_schema(${S_NAME}): DEPENDS names ${dep}, which is not a schema set defined before")
    endif()
    get_property(dep_files GLOBAL PROPERTY OSTREL_SCHEMA_${dep}_ALL_FILES)
    get_property(dep_closure GLOBAL PROPERTY OSTREL_SCHEMA_${dep}_CLOSURE)
    list(APPEND depend_files ${dep_files})
    list(APPEND closure ${dep_closure})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set_property(GLOBAL APPEND PROPERTY OSTREL_SCHEMA_SETS ${S_NAME})
  set_property(GLOBAL PROPERTY OSTREL_SCHEMA_${S_NAME}_NAMESPACE ${S_NAMESPACE})
  set_property(GLOBAL PROPERTY OSTREL_SCHEMA_${S_NAME}_FILES ${files})
  set_property(GLOBAL PROPERTY OSTREL_SCHEMA_${S_NAME}_DEPENDS ${S_DEPENDS})
  set_property(GLOBAL PROPERTY OSTREL_SCHEMA_${S_NAME}_ALL_FILES ${files} ${depend_files})
  set_property(GLOBAL PROPERTY OSTREL_SCHEMA_${S_NAME}_CLOSURE ${closure})

  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/gen/${S_NAME})
  _ostrel_schema_generate(NAME ${S_NAME} NAMESPACE ${S_NAMESPACE} OUT_DIR ${out_dir} FILES ${files}
                          DEPENDS ${S_DEPENDS} DEPEND_FILES ${depend_files} SETS_FILE ${OSTREL_SCHEMA_SETS_FILE}
                          SOURCES_VAR sources JSON_SOURCES_VAR json_sources)
  set(${S_NAME}_SCHEMA_INCLUDE_DIR ${out_dir} PARENT_SCOPE)
  if(S_SOURCES_VAR)
    set(${S_SOURCES_VAR} ${sources} PARENT_SCOPE)
  endif()
  if(S_JSON_SOURCES_VAR)
    set(${S_JSON_SOURCES_VAR} ${json_sources} PARENT_SCOPE)
  endif()
  if(S_NO_LIBRARY)
    return()
  endif()
  if(NOT S_TARGET)
    set(S_TARGET ostrel-${S_NAME}-gen)
  endif()
  add_library(${S_TARGET} STATIC ${sources} ${json_sources})
  add_library(ostrel::${S_NAME}-gen ALIAS ${S_TARGET})
  if(NOT S_UNITY)
    list(LENGTH sources n_sources)
    list(LENGTH json_sources n_json)
    math(EXPR S_UNITY "${n_sources} + ${n_json}")
  endif()
  ostrel_unity(${S_TARGET} ${S_UNITY})
  # The generated internals (*_impl.hpp) are under private/: on the library's own include path only.
  target_include_directories(${S_TARGET} PUBLIC ${out_dir} PRIVATE ${out_dir}/private)
  set(dep_libs "")
  foreach(dep IN LISTS S_DEPENDS)
    list(APPEND dep_libs ostrel::${dep}-gen)
  endforeach()
  target_link_libraries(${S_TARGET} PUBLIC ostrel::json ostrel::store-core ${dep_libs} ${S_LIBS})
endfunction()

# Writes the description of every schema set for the generator (called once, at the end of the
# top-level CMakeLists; rewritten only when it changes).
function(ostrel_schema_write_sets)
  get_property(known GLOBAL PROPERTY OSTREL_SCHEMA_SETS)
  set(text "{")
  set(sep "")
  foreach(name IN LISTS known)
    get_property(ns GLOBAL PROPERTY OSTREL_SCHEMA_${name}_NAMESPACE)
    get_property(files GLOBAL PROPERTY OSTREL_SCHEMA_${name}_FILES)
    get_property(deps GLOBAL PROPERTY OSTREL_SCHEMA_${name}_DEPENDS)
    set(file_list "")
    set(fsep "")
    foreach(f IN LISTS files)
      string(APPEND file_list "${fsep}\"${f}\"")
      set(fsep ", ")
    endforeach()
    set(dep_list "")
    set(dsep "")
    foreach(d IN LISTS deps)
      string(APPEND dep_list "${dsep}\"${d}\"")
      set(dsep ", ")
    endforeach()
    string(APPEND text "${sep}\n  \"${name}\": {\"namespace\": \"${ns}\", \"files\": [${file_list}], \"depends\": [${dep_list}]}")
    set(sep ",")
  endforeach()
  string(APPEND text "\n}\n")
  file(CONFIGURE OUTPUT ${OSTREL_SCHEMA_SETS_FILE} CONTENT "${text}" @ONLY)
endfunction()

function(ostrel_typegen)
  cmake_parse_arguments(G "" "OUT_DIR;SCHEMA_DIR;SOURCES_VAR;JSON_SOURCES_VAR;NAME;NAMESPACE" "" ${ARGN})
  if(NOT G_OUT_DIR OR NOT G_SCHEMA_DIR OR NOT G_SOURCES_VAR)
    message(FATAL_ERROR "ostrel_typegen needs OUT_DIR, SCHEMA_DIR and SOURCES_VAR")
  endif()
  if(NOT G_NAME)
    set(G_NAME store)
  endif()
  if(NOT G_NAMESPACE)
    set(G_NAMESPACE ostrel::store)
  endif()
  _ostrel_schema_files(files ${G_SCHEMA_DIR})
  _ostrel_schema_generate(NAME ${G_NAME} NAMESPACE ${G_NAMESPACE} OUT_DIR ${G_OUT_DIR} FILES ${files}
                          SOURCES_VAR sources JSON_SOURCES_VAR json_sources)
  set(${G_SOURCES_VAR} ${sources} PARENT_SCOPE)
  if(G_JSON_SOURCES_VAR)
    set(${G_JSON_SOURCES_VAR} ${json_sources} PARENT_SCOPE)
  endif()
endfunction()
