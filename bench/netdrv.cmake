# NETDRV's benchmark program, included from bench/CMakeLists.txt once Google
# Benchmark was found. A whole-process comparison (no Google Benchmark API):
# scripts/run-bench runs it as one of the *_bench programs.
add_executable(netdrv_link_bench ${CMAKE_CURRENT_LIST_DIR}/netdrv_link_bench.cpp)
target_include_directories(netdrv_link_bench PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(netdrv_link_bench PRIVATE corvane_platform)
add_dependencies(netdrv_link_bench netdrv)
