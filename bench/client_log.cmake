vornalith_bench(NAME client_log_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/client_log_bench.cpp
                LIBS vornalith_client_log)
