# The signalling hub's routed signals per second, and ChannelData relayed per second through this
# cloud's TURN relay and through Debian's coturn (started by the benchmark), with one client.
if(TARGET vornalith_cloud)
  vornalith_bench(NAME cloud_relay_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cloud_relay_bench.cpp
                  LIBS vornalith_cloud)
endif()
