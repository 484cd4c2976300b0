# velmo-lalr: the LALR(1) table generator, run at build time on engine/sql/parse.grammar
# (engine/sql/generated.cmake). Its core is a library so that its tests can build small grammars.
add_library(velmo_lalrgen STATIC ${CMAKE_CURRENT_LIST_DIR}/lalrgen.cpp)
target_include_directories(velmo_lalrgen PUBLIC ${CMAKE_CURRENT_LIST_DIR})
velmo_relaxed_target(velmo_lalrgen)

add_executable(velmo-lalr ${CMAKE_CURRENT_LIST_DIR}/lalrgen_main.cpp)
target_link_libraries(velmo-lalr PRIVATE velmo_lalrgen)
velmo_relaxed_target(velmo-lalr)

velmo_add_test(lalrgen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lalrgen_test.cpp LIBS velmo_lalrgen)
target_compile_definitions(lalrgen_test PRIVATE
                           VELMO_SQL_GRAMMAR="${CMAKE_SOURCE_DIR}/engine/sql/parse.grammar")
