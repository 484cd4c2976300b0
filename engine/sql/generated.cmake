# Parser tables: velmo-lalr (tools/lalrgen.cmake) compiles sql/parse.grammar into C++ in the build
# tree whenever the grammar or the generator changes. An unsettled conflict fails the build.
set(VELMO_SQL_GRAMMAR ${CMAKE_CURRENT_LIST_DIR}/parse.grammar)
set(VELMO_PARSE_TABLES ${CMAKE_CURRENT_BINARY_DIR}/parse_tables.cpp)
add_custom_command(
  OUTPUT ${VELMO_PARSE_TABLES}
  COMMAND velmo-lalr -r ${CMAKE_CURRENT_BINARY_DIR}/parse_tables.report ${VELMO_SQL_GRAMMAR}
          ${VELMO_PARSE_TABLES}
  DEPENDS velmo-lalr ${VELMO_SQL_GRAMMAR}
  COMMENT "Building parser tables from parse.grammar"
  VERBATIM)
set(VELMO_SQL_GENERATED ${VELMO_PARSE_TABLES})
