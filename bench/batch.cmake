# The transfer batches' benchmark program, included from bench/CMakeLists.txt
# once Google Benchmark was found: whole-process comparisons with lrzsz
# printed as figures and ratios; scripts/run-bench runs it.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_executable(batch_bench ${CMAKE_CURRENT_LIST_DIR}/batch_bench.cpp)
target_include_directories(batch_bench PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(batch_bench PRIVATE corvane_platform util pthread)
add_dependencies(batch_bench linedrv telnet_caller)
target_compile_definitions(batch_bench PRIVATE
  LINEDRV_LIBRARY_PATH="$<TARGET_FILE:linedrv>"
  TELNET_CALLER_PATH="$<TARGET_FILE:telnet_caller>"
  PACE_COMMAND="${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/support/pace.py")
