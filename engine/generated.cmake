# Parser tables: velmo-lalr (tools/lalrgen.cmake) compiles parse.grammar into C++ in the build
# tree whenever the grammar or the generator changes. An unsettled conflict fails the build.
set(VELMO_PARSE_TABLES ${CMAKE_CURRENT_BINARY_DIR}/parse_tables.cpp)
add_custom_command(
  OUTPUT ${VELMO_PARSE_TABLES}
  COMMAND velmo-lalr -r ${CMAKE_CURRENT_BINARY_DIR}/parse_tables.report
          ${CMAKE_CURRENT_SOURCE_DIR}/parse.grammar ${VELMO_PARSE_TABLES}
  DEPENDS velmo-lalr ${CMAKE_CURRENT_SOURCE_DIR}/parse.grammar
  COMMENT "Building parser tables from parse.grammar"
  VERBATIM)
set(VELMO_SQL_GENERATED ${VELMO_PARSE_TABLES})
