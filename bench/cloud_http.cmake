# GET /api/me over loopback: the real vornalith-cloud against a minimal Node `http` server with a
# token map, both on one core, side by side in one run.
if(TARGET vornalith-cloud)
  vornalith_bench(NAME cloud_http_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cloud_http_bench.cpp
                  LIBS vornalith_proto)
  if(TARGET cloud_http_bench)
    add_dependencies(cloud_http_bench vornalith-cloud)
    target_compile_definitions(cloud_http_bench PRIVATE
      VORNALITH_CLOUD_EXE="$<TARGET_FILE:vornalith-cloud>"
      VORNALITH_NODE_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/cloud_api_node_server.mjs")
  endif()
endif()
