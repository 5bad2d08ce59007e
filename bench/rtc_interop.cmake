# Data-channel throughput of our engine against the Python WebRTC peer, and of that peer against
# itself, over loopback in one run.
vornalith_bench(NAME rtc_interop_bench
                SOURCES ${CMAKE_SOURCE_DIR}/bench/rtc_interop_bench.cpp
                        ${CMAKE_SOURCE_DIR}/rtc/tests/interop/interop_support.cpp
                        ${CMAKE_SOURCE_DIR}/rtc/tests/interop/engine_driver.cpp
                LIBS vornalith_rtc)
if(TARGET rtc_interop_bench)
  target_compile_definitions(rtc_interop_bench
                             PRIVATE VORNALITH_INTEROP_DIR="${CMAKE_SOURCE_DIR}/rtc/tests/interop")
endif()
