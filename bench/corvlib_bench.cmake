# CORVLIB's benchmark program, included from bench/CMakeLists.txt once Google
# Benchmark was found. A whole-process comparison (no Google Benchmark API):
# scripts/run-bench runs it as one of the *_bench programs.
add_executable(corvlib_link_bench ${CMAKE_CURRENT_LIST_DIR}/corvlib_link_bench.cpp)
target_include_directories(corvlib_link_bench PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(corvlib_link_bench PRIVATE corvlib_inprogram)
add_dependencies(corvlib_link_bench netdrv linedrv)
