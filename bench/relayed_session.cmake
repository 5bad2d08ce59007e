# Data-channel throughput between two relay-only sessions whose only path is Debian's coturn on
# loopback, over TURN on UDP and on TCP.
vornalith_bench(NAME relayed_session_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relayed_session_bench.cpp
                LIBS vornalith_peer)
