vornalith_bench(NAME rt_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rt_bench.cpp LIBS vornalith_rt)
