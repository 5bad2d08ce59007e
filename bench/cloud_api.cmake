# The cloud's JSON API through its dispatcher on a real SQLite file: authenticated requests and
# lease grants per second.
if(TARGET vornalith_cloud)
  vornalith_bench(NAME cloud_api_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cloud_api_bench.cpp
                  LIBS vornalith_cloud)
endif()
