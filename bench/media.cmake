# Video encoding of a moving 1080p and 720p screen with OpenH264 and SVT-AV1, beside the ffmpeg
# command line with the same encoder and settings. Run it on two cores:
#   taskset -c 0,1 build/bench/media_bench
vornalith_bench(NAME media_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/media_bench.cpp
                LIBS vornalith_bridge_lib)
