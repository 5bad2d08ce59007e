# The STUN codec: encode and decode with integrity, in time per message.
vornalith_bench(NAME stun_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stun_bench.cpp
                LIBS vornalith_stun)
# Datagrams relayed through Debian's coturn on loopback (started by the benchmark), both ways.
if(TARGET vornalith_peer)
  vornalith_bench(NAME turn_relay_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stun_bench.cpp
                  LIBS vornalith_peer)
  if(TARGET turn_relay_bench)
    target_compile_definitions(turn_relay_bench PRIVATE VORNALITH_BENCH_TURN_RELAY=1)
  endif()
endif()
