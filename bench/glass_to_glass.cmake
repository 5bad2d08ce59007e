# Glass-to-glass latency of the desktop's 1080p30 video to headless chromium on loopback, and the
# CPU of the service and its bridge for that stream (needs node and chromium: ./dev setup).
vornalith_bench(NAME glass_to_glass_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/glass_to_glass_bench.cpp
                LIBS vornalith_json)
if(TARGET glass_to_glass_bench)
  add_dependencies(glass_to_glass_bench vornalith vornalith-bridge)
  target_compile_definitions(glass_to_glass_bench PRIVATE
                             VORNALITH_EXE="$<TARGET_FILE:vornalith>"
                             VORNALITH_BRIDGE_EXE="$<TARGET_FILE:vornalith-bridge>")
endif()
