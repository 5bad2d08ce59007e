vornalith_bench(NAME input_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/input_bench.cpp
                LIBS vornalith_bridge_lib)
