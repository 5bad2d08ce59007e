# The bridge program on its real pipes, with the built-in test source: the round trip of a small
# request to its event, and how fast screenshot events come out.
vornalith_bench(NAME bridge_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridge_bench.cpp
                LIBS vornalith_bridge_lib GTest::gtest)
if(TARGET bridge_bench)
  add_dependencies(bridge_bench vornalith-bridge)
  target_compile_definitions(bridge_bench PRIVATE
    VORNALITH_BRIDGE_EXE="$<TARGET_FILE:vornalith-bridge>"
    VORNALITH_BRIDGE_TEST_DIR="${CMAKE_SOURCE_DIR}/bridge/server/tests")
endif()
