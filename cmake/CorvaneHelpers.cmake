# Helpers shared by the component CMakeLists files.

# corvane_project_includes(target): the target's own sources name the
# project's headers from the source root ("linedrv/line/port_table.h") and
# the public C headers as "corvane/x.h". For the target alone: no library
# hands the source root on to its users.
function(corvane_project_includes target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
endfunction()

# corvane_add_test(NAME name SOURCES ... LIBS ... LABELS ... [TIMEOUT s])
# One GoogleTest executable registered with CTest as one test per case,
# every case with a timeout.
function(corvane_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main pthread)
  corvane_project_includes(${T_NAME})
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 30)
endfunction()

# corvane_export_map(target file): a linker version script keeps a
# library's exports to exactly its contract.
function(corvane_export_map target file)
  target_link_options(${target} PRIVATE "-Wl,--version-script=${file}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
endfunction()

# corvane_add_fuzzer(NAME name SOURCES ... LIBS ...): a libFuzzer target
# fuzz_<name> (CORVANE_FUZZ builds only); its seed corpus is
# fuzz/corpus/<name>/ and scripts/run-fuzz runs it.
function(corvane_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${F_NAME} ${F_SOURCES})
  target_link_libraries(fuzz_${F_NAME} PRIVATE ${F_LIBS} pthread)
  corvane_project_includes(fuzz_${F_NAME})
  target_link_options(fuzz_${F_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
