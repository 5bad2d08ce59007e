# Screen capture on a 1080p Xvfb that the benchmark starts itself: the X11 grab alone per frame,
# our screenshot (grab + PNG) beside scrot and ImageMagick's import of the same screen, and the
# PNG settings for screen content.
vornalith_bench(NAME capture_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/capture_bench.cpp
                LIBS vornalith_bridge_lib)
