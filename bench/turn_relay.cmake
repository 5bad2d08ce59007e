# The TURN client's datagrams relayed through Debian's coturn on loopback, both ways: throughput,
# and CPU per datagram beside coturn's own test client at the same rate.
if(TARGET vornalith_peer)
  vornalith_bench(NAME turn_relay_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/turn_relay_bench.cpp
                  LIBS vornalith_peer)
endif()
