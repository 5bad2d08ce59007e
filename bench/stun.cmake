# The STUN codec: encode and decode with integrity, in time per message.
vornalith_bench(NAME stun_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stun_bench.cpp
                LIBS vornalith_stun)
