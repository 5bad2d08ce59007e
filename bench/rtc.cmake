# Data-channel throughput between two engines in one process over a simulated lossless network
# (virtual time), with CPU time per packet.
vornalith_bench(NAME rtc_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rtc_bench.cpp LIBS vornalith_rtc)
