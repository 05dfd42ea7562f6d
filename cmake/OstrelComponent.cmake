# ostrel_unity(<target> <batch>)
# Compiles the target's sources in batches of <batch> files, each batch as one source. Every
# source of the heavy targets includes the generated store types (and most Asio): parsing them,
# and emitting the copies, comparisons and containers of the store's types that nearly every
# source uses, is most of a source's compile time, and a batch pays it once. Names at file
# scope are therefore shared within a batch: a helper's name must be unique in its target.
# A batch of 1 (or none) compiles each source alone.
function(ostrel_unity target batch)
  if(batch GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # g++ warns of a type without linkage (a lambda, a type of an anonymous namespace) held in a
      # type defined outside the main source, which in a batch is every source but the first.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# Components and tests compile in batches of this many sources unless they name their own.
set(OSTREL_UNITY_BATCH 8)

# ostrel_component(NAME <name> [SOURCES ...] [DEPS ...] [INTERFACE] [UNITY <batch>])
# Defines target ostrel-<name> with alias ostrel::<name>, public headers under include/.
function(ostrel_component)
  cmake_parse_arguments(C "INTERFACE" "NAME;UNITY" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(target ostrel-${C_NAME})
  if(C_INTERFACE)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${C_DEPS})
  else()
    add_library(${target} STATIC ${C_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
    if(NOT C_UNITY)
      set(C_UNITY ${OSTREL_UNITY_BATCH})
    endif()
    ostrel_unity(${target} ${C_UNITY})
  endif()
  add_library(ostrel::${C_NAME} ALIAS ${target})
endfunction()

# ostrel_test(NAME <test-binary> SOURCES ... DEPS ... [LABELS ...] [UNITY <batch>] [TIMEOUT <seconds>])
# One GoogleTest binary; its cases are registered with CTest one by one, each with the time-out
# (600 s unless given).
function(ostrel_test)
  cmake_parse_arguments(T "" "NAME;UNITY;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT OSTREL_BUILD_TESTS OR OSTREL_FUZZ)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} ostrel::test-support GTest::gtest GTest::gtest_main)
  if(NOT T_UNITY)
    set(T_UNITY ${OSTREL_UNITY_BATCH})
  endif()
  ostrel_unity(${T_NAME} ${T_UNITY})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} DISCOVERY_TIMEOUT 60)
endfunction()
