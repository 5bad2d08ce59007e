# The send path of the engine's media: a 1080p60 H.264 stream packetised, cached, paced and
# protected with SRTP. The figure to read is CPU time per second of video (target: under 2% of
# one core, 20 ms), and what bandwidth estimation adds per second of an 8 Mbit/s stream.
vornalith_bench(NAME rtc_media_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rtc_media_bench.cpp
                LIBS vornalith_rtc)
