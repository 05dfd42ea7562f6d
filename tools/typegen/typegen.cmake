# ostrel_typegen(OUT_DIR <dir> SCHEMA_DIR <dir> SOURCES_VAR <var> [JSON_SOURCES_VAR <jvar>])
#
# Generates the C++ types of the schema files in SCHEMA_DIR into OUT_DIR at build time.
# <var> receives the generated .cpp files (add them to a target) except those of the JSON
# codecs (`json_*.cpp`), which go to <jvar> (they need ostrel::json and the codecs of the
# externs, see ostrel-store); the headers are included
# as "ostrel/store/gen/<name>.hpp", so the target needs OUT_DIR on its include path. The
# generator runs again when a schema file or the generator itself changes; a schema error
# fails the build with `file:line: message`.
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)
set(OSTREL_TYPEGEN_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "Directory of the type generator")
set(OSTREL_TYPEGEN_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "Python interpreter of the type generator")

function(ostrel_typegen)
  cmake_parse_arguments(G "" "OUT_DIR;SCHEMA_DIR;SOURCES_VAR;JSON_SOURCES_VAR" "" ${ARGN})
  if(NOT G_OUT_DIR OR NOT G_SCHEMA_DIR OR NOT G_SOURCES_VAR)
    message(FATAL_ERROR "ostrel_typegen needs OUT_DIR, SCHEMA_DIR and SOURCES_VAR")
  endif()
  file(GLOB schemas CONFIGURE_DEPENDS ${G_SCHEMA_DIR}/*.schema)
  file(GLOB generator CONFIGURE_DEPENDS ${OSTREL_TYPEGEN_DIR}/__main__.py ${OSTREL_TYPEGEN_DIR}/typegen/*.py)
  execute_process(
    COMMAND ${OSTREL_TYPEGEN_PYTHON} -B ${OSTREL_TYPEGEN_DIR} outputs
    OUTPUT_VARIABLE names OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "typegen: cannot list its outputs")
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
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${OSTREL_TYPEGEN_PYTHON} -B ${OSTREL_TYPEGEN_DIR} cpp --out ${G_OUT_DIR} ${G_SCHEMA_DIR}
    DEPENDS ${schemas} ${generator}
    COMMENT "Generating C++ types from ${G_SCHEMA_DIR}"
    VERBATIM)
  set(${G_SOURCES_VAR} ${sources} PARENT_SCOPE)
  if(G_JSON_SOURCES_VAR)
    set(${G_JSON_SOURCES_VAR} ${json_sources} PARENT_SCOPE)
  endif()
endfunction()
