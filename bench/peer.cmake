# Two sessions in one process over loopback sockets: byte-stream throughput, and the round trip of
# small messages on one channel while another channel of the session is saturated.
vornalith_bench(NAME peer_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/peer_bench.cpp
                LIBS vornalith_peer)
