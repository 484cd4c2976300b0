// table: result tables, a query's whole answer collected at once.
//
// It owns `velmo_get_table_fmt` and `velmo_release_table` (declared in velmo.h for the scanner),
// `velmo_get_table_vfmt`, and `velmo_get_table` with its collecting row callback. It sits on main
// (velmo_run) and format (velmo_format_new).
//
// A result table is one array of text pointers: the column names, then the values row after
// row, a null pointer for NULL. A hidden slot in front of the array holds the number of slots in
// use (the hidden one included). Unlike engine memory, the array, its texts and the messages
// handed out with it come from the standard allocator (malloc), so a caller without the engine's
// helpers can free them; its allocations still consult the test-only VELMO_FAULT_ALLOC switch,
// but a failure is not counted in velmo_malloc_failed.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <type_traits>

#include "velmo.h"

// Runs zSql and collects its rows into a new result table. On VELMO_OK, *pazResult is the
// table (caller frees with velmo_release_table), *pnRow and *pnColumn (either may be null) the
// counts; a query without rows gives counts of 0 and a table holding nothing. Codes besides
// those of velmo_run: VELMO_LOGIC with a null pazResult (nothing else is touched), or with
// "velmo_get_table() called with two or more incompatible queries" when statements deliver
// rows of different column counts; VELMO_NO_MEMORY ("out of memory") when the table cannot
// grow. On failure *pazResult is null and the counts are 0.
[[nodiscard]] int velmo_get_table(velmo* db, const char* zSql, char*** pazResult, int* pnRow,
                                  int* pnColumn, char** pzErrMsg);

// velmo_get_table_fmt with an argument list; a failure to format is reported as
// velmoReportFormatFailure reports it.
[[nodiscard]] int velmo_get_table_vfmt(velmo* db, const char* zFormat, char*** pazResult,
                                       int* pnRow, int* pnColumn, char** pzErrMsg, va_list ap);

// The table under construction by velmo_get_table. Start it zeroed with azResult holding
// nAlloc slots and nUsed = 1 (the hidden slot).
struct TableResult {
  char** azResult;    // the array, hidden slot first (standard allocator; owns its texts)
  char* zErrMsg;      // why the collecting callback stopped the run (standard allocator), or null
  int32_t nAlloc;     // slots allocated
  int32_t nUsed;      // slots in use, the hidden one included
  int32_t nRow;       // rows stored
  int32_t nColumn;    // column count of the first call
  int32_t hasNames;   // the column names are stored
  int32_t rc;         // VELMO_OK, or the code the callback stopped the run with
};
static_assert(std::is_trivial_v<TableResult>);

// The collecting row callback of velmo_get_table (pArg is a TableResult): the first call stores
// the column names, every call with values appends a copy of each (null for NULL) and counts
// the row. Returns 1 to stop the run, with rc set to VELMO_LOGIC (a column count different from
// the first call's) or VELMO_NO_MEMORY, and zErrMsg to the message.
int velmoTableRowCallback(void* pArg, int nColumn, char** azValue, char** azColumn);
