# The telnet service's benchmark programs, included from bench/CMakeLists.txt
# once Google Benchmark was found. A whole-process measurement printed as
# figures and ratios (no Google Benchmark API); scripts/run-bench runs them.
add_executable(telnet_bench ${CMAKE_CURRENT_LIST_DIR}/telnet_bench.cpp)
target_include_directories(telnet_bench PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(telnet_bench PRIVATE linedrv_internal pthread)

add_executable(telnet_client_bench ${CMAKE_CURRENT_LIST_DIR}/telnet_client_bench.cpp)
target_include_directories(telnet_client_bench PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(telnet_client_bench PRIVATE linedrv_internal pthread)
