# velmo-sql: runs SQL against a database file; how users inspect and edit the signature base.
add_library(velmo_sqlshell STATIC ${CMAKE_CURRENT_LIST_DIR}/sqlshell.cpp)
target_include_directories(velmo_sqlshell PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(velmo_sqlshell PUBLIC velmo_sql)
velmo_relaxed_target(velmo_sqlshell)

add_executable(velmo-sql ${CMAKE_CURRENT_LIST_DIR}/sqlshell_main.cpp)
target_link_libraries(velmo-sql PRIVATE velmo_sqlshell)
set_target_properties(velmo-sql PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
velmo_relaxed_target(velmo-sql)

velmo_add_test(sqlshell_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sqlshell_test.cpp LIBS velmo_sqlshell)
target_compile_definitions(sqlshell_test PRIVATE VELMO_SQL_TOOL="$<TARGET_FILE:velmo-sql>")
add_dependencies(sqlshell_test velmo-sql)
