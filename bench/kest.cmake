vornalith_bench(NAME kest_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/kest_bench.cpp
                LIBS vornalith_kest)
if(TARGET kest_bench)
  add_dependencies(kest_bench kest vornalith vornalith-bridge)
  target_compile_definitions(kest_bench PRIVATE KEST_EXE="$<TARGET_FILE:kest>"
                             VORNALITH_EXE="$<TARGET_FILE:vornalith>"
                             VORNALITH_BRIDGE_EXE="$<TARGET_FILE:vornalith-bridge>"
                             AIORTC_DESKTOP_SCRIPT="${PROJECT_SOURCE_DIR}/kest/tests/aiortc_media_desktop.py")
endif()
