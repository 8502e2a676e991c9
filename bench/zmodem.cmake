# Zmodem's benchmark, included from bench/CMakeLists.txt once Google
# Benchmark was found: the engine beside lrzsz over a pty.
add_executable(zmodem_lrzsz_bench ${CMAKE_CURRENT_LIST_DIR}/zmodem_lrzsz_bench.cpp)
target_include_directories(zmodem_lrzsz_bench PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(zmodem_lrzsz_bench PRIVATE linedrv_internal benchmark::benchmark util pthread)
