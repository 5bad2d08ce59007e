# Reading and writing wire-sized messages with our JSON core, beside nlohmann-json parsing the same
# bytes (a benchmark-only comparison; nothing else links it).
find_package(nlohmann_json QUIET)
vornalith_bench(NAME proto_json_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/proto_json_bench.cpp
                LIBS vornalith_json)
if(TARGET proto_json_bench AND nlohmann_json_FOUND)
  target_link_libraries(proto_json_bench PRIVATE nlohmann_json::nlohmann_json)
  target_compile_definitions(proto_json_bench PRIVATE VORNALITH_BENCH_NLOHMANN=1)
endif()
