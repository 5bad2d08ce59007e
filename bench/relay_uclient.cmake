# This cloud's TURN relay and Debian's coturn driven by coturn's own test client, side by side:
# message rate, loss and relay CPU per message, and their ratios.
if(TARGET vornalith_cloud)
  vornalith_bench(NAME relay_uclient_bench
                  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_uclient_bench.cpp LIBS vornalith_cloud)
endif()
