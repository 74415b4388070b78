# kestrune_library(NAME dir DEPS ...): one CMake library per component folder; every .cpp
# (and .S for embedded files) under the folder belongs to it, except files matching EXCLUDE (a
# regular expression; code built into a separate module). DEPS name exactly the components its
# files include, never one above it in the layer order; the build checks both (target
# kestrune_layer_order, scripts/house --check).
function(kestrune_library name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT srcs)
    # A component with no code yet still takes part in the dependency chain.
    add_library(kestrune_${name} INTERFACE)
    target_include_directories(kestrune_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kestrune_${name} INTERFACE ${ARG_DEPS})
    add_library(kestrune::${name} ALIAS kestrune_${name})
    return()
  endif()
  add_library(kestrune_${name} STATIC ${srcs})
  target_include_directories(kestrune_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kestrune_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  add_library(kestrune::${name} ALIAS kestrune_${name})
  if(KESTRUNE_UNITY)
    set_target_properties(kestrune_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
endfunction()

# kestrune_test(component): tests/<component>/*.cpp -> kestrune_<component>_tests, one CTest
# entry for the binary (label unit unless LABELS says otherwise), with ENVIRONMENT added to what
# every test binary gets. SHARDS n runs the binary as n CTest entries, each with a share of its
# tests (GoogleTest's sharding), which ctest runs side by side: for a binary whose tests spend most
# of their time waiting for the processes they start. COST (seconds, about) lets ctest start the
# longest entries first on a clone that has no timings of its own yet. ONLY names the files to build
# instead of every one in the folder.
function(kestrune_test component)
  cmake_parse_arguments(ARG "" "SHARDS;COST" "DEPS;LABELS;ENVIRONMENT;ONLY" ${ARGN})
  if(ARG_ONLY)
    list(TRANSFORM ARG_ONLY PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE srcs)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  set(target kestrune_${component}_tests)
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} kestrune_test_support GTest::gtest GTest::gmock kestrune_test_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # The test code itself is optimised for a quick compile (about half the time of -O2); the
  # libraries it tests keep the build's own optimisation.
  target_compile_options(${target} PRIVATE -Og)
  if(KESTRUNE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # Tests start the fake provider program as a child; building a test binary builds it too.
  if(TARGET kestrune-fake-provider)
    add_dependencies(${target} kestrune-fake-provider)
  endif()
  if(TARGET kestrune-fake-mcp)
    add_dependencies(${target} kestrune-fake-mcp)
  endif()
  set(environment "KESTRUNE_BIN=$<TARGET_FILE:kestrune>" "KESTRUNE_FAKE_PROVIDER=$<TARGET_FILE:kestrune-fake-provider>"
      "KESTRUNE_FAKE_MCP=$<TARGET_FILE:kestrune-fake-mcp>" "KESTRUNE_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      "KESTRUNE_MCP_REFERENCE_DIR=${KESTRUNE_MCP_REFERENCE_DIR}" ${ARG_ENVIRONMENT})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    if(ARG_SHARDS EQUAL 1)
      set(name ${target})
      set(shard_environment ${environment})
    else()
      math(EXPR number "${shard} + 1")
      set(name ${target}_${number}_of_${ARG_SHARDS})
      set(shard_environment ${environment} "GTEST_TOTAL_SHARDS=${ARG_SHARDS}" "GTEST_SHARD_INDEX=${shard}")
    endif()
    add_test(NAME ${name} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 900 COST ${ARG_COST}
      ENVIRONMENT "${shard_environment}")
  endforeach()
endfunction()
