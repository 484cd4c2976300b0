# velmo-mkbase: makes the signature base through the engine's SQL from the signature catalogue.
add_library(velmo_mkbase STATIC ${CMAKE_CURRENT_LIST_DIR}/mkbase.cpp)
target_include_directories(velmo_mkbase PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(velmo_mkbase PUBLIC velmo_sigs_catalogue velmo_sql)
velmo_relaxed_target(velmo_mkbase)

add_executable(velmo-mkbase ${CMAKE_CURRENT_LIST_DIR}/mkbase_main.cpp)
target_link_libraries(velmo-mkbase PRIVATE velmo_mkbase)
set_target_properties(velmo-mkbase PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
velmo_relaxed_target(velmo-mkbase)
