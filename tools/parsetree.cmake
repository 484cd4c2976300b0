# velmo-parsetree: a developer tool that prints the parser's derivation tree of SQL text. Its
# core is a library shared with the grammar's derivation tests.
add_library(velmo_parsetree STATIC ${CMAKE_CURRENT_LIST_DIR}/parsetree.cpp)
target_include_directories(velmo_parsetree PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(velmo_parsetree PUBLIC velmo_sql)
velmo_relaxed_target(velmo_parsetree)

add_executable(velmo-parsetree ${CMAKE_CURRENT_LIST_DIR}/parsetree_main.cpp)
target_link_libraries(velmo-parsetree PRIVATE velmo_parsetree)
velmo_relaxed_target(velmo-parsetree)

velmo_add_test(parsetree_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/parsetree_test.cpp
               LIBS velmo_parsetree)
