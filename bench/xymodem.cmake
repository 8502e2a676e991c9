# Xmodem and Ymodem's benchmark program, included from bench/CMakeLists.txt
# once Google Benchmark was found: the engine beside lrzsz over a pty and
# over the paced line, printed as figures and ratios.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_executable(xymodem_bench ${CMAKE_CURRENT_LIST_DIR}/xymodem_bench.cpp)
target_include_directories(xymodem_bench PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(xymodem_bench PRIVATE linedrv_internal util pthread)
target_compile_definitions(xymodem_bench PRIVATE
  PACE_COMMAND="${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/support/pace.py")
