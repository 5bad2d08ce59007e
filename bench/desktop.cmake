# The desktop in the bench's process with the real bridge, and a viewer over loopback: the control
# ping round trip through a real session, and a 1080p screenshot end to end against `scrot`.
vornalith_bench(NAME desktop_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/desktop_bench.cpp
                LIBS vornalith_client)
if(TARGET desktop_bench)
  add_dependencies(desktop_bench vornalith-bridge)
  target_compile_definitions(desktop_bench PRIVATE
    VORNALITH_BRIDGE_EXE="$<TARGET_FILE:vornalith-bridge>")
endif()
