# Kermit's benchmark, included from bench/CMakeLists.txt once Google
# Benchmark was found: the engine beside G-Kermit and C-Kermit over the
# pace relay's 115200 bit/s line (clean, 50 ms latency, 1e-4 noise).
add_executable(kermit_bench ${CMAKE_CURRENT_LIST_DIR}/kermit_bench.cpp)
target_include_directories(kermit_bench PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(kermit_bench PRIVATE linedrv_internal util pthread)
target_compile_definitions(kermit_bench PRIVATE PACE_SCRIPT="${CMAKE_SOURCE_DIR}/tests/support/pace.py")
