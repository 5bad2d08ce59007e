vornalith_bench(NAME proto_bridge_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proto_bridge_bench.cpp
                LIBS vornalith_proto)
