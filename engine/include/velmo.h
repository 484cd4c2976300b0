// velmo.h: the engine's call interface, the only engine header the scanner includes.
//
// A connection (`velmo`) is one open database file. SQL text is compiled and run one statement
// at a time; result rows reach the caller through a row callback. Every call that can fail
// returns a result code: VELMO_OK (0) is success, every other value a failure whose fixed message
// is listed beside it. Error-message out-parameters may always be null; when given, they receive
// a new heap string on failure (null on success) that the caller frees with free().
#pragma once

// Result codes and their messages.
constexpr int VELMO_OK = 0;                  // "not an error"
constexpr int VELMO_LOGIC = 1;               // "SQL logic error or missing database"
constexpr int VELMO_FLAW = 2;                // "internal VELMO implementation flaw"
constexpr int VELMO_DENIED = 3;              // "access permission denied"
constexpr int VELMO_QUERY_ABORT = 4;         // "callback requested query abort"
constexpr int VELMO_DB_LOCKED = 5;           // "database is locked"
constexpr int VELMO_TABLE_LOCKED = 6;        // "database table is locked"
constexpr int VELMO_NO_MEMORY = 7;           // "out of memory"
constexpr int VELMO_READ_ONLY = 8;           // "attempt to write a readonly database"
constexpr int VELMO_INTERRUPTED = 9;         // "interrupted"
constexpr int VELMO_DISK_IO = 10;            // "disk I/O error"
constexpr int VELMO_MALFORMED = 11;          // "database disk image is malformed"
constexpr int VELMO_NOT_FOUND = 12;          // "table or record not found"
constexpr int VELMO_DB_FULL = 13;            // "database is full"
constexpr int VELMO_OPEN_FAILED = 14;        // "unable to open database file"
constexpr int VELMO_LOCK_PROTOCOL = 15;      // "database locking protocol failure"
constexpr int VELMO_NO_DATA = 16;            // "table contains no data"
constexpr int VELMO_SCHEMA_CHANGED = 17;     // "database schema has changed"
constexpr int VELMO_ROW_TOO_BIG = 18;        // "too much data for one table row"
constexpr int VELMO_CONSTRAINT_FAILED = 19;  // "constraint failed"
constexpr int VELMO_TYPE_MISMATCH = 20;      // "datatype mismatch"

// An open database file. Opaque to callers.
struct velmo;

// Called once per result row. `azValue` and `azColumn` hold nColumn texts followed by a null
// pointer; a value is null for SQL NULL. Both arrays and their texts belong to the engine and are
// valid only until the callback returns. Returning nonzero ends the run with VELMO_QUERY_ABORT.
// A callback may itself run statements on the same connection.
typedef int (*velmo_row_callback)(void* pArg, int nColumn, char** azValue, char** azColumn);

// Opens the database file at zPath, creating an empty one when it does not exist (mode is
// accepted and not used). Returns the connection, or null on failure with *pzErrMsg set.
// A file of at least 1024 bytes that does not carry the database header fails; a shorter file is
// an empty database. The caller closes the connection with velmo_disconnect.
velmo* velmo_connect(const char* zPath, int mode, char** pzErrMsg);

// Closes the connection and frees it. An uncommitted transaction is rolled back.
void velmo_disconnect(velmo* db);

// Compiles and runs every statement of zSql in order, calling xCallback (may be null) once per
// result row. A writing statement outside BEGIN...COMMIT is its own transaction: its changes are
// in the file when the call returns VELMO_OK, and undone when it fails.
[[nodiscard]] int velmo_run(velmo* db, const char* zSql, velmo_row_callback xCallback, void* pArg,
                            char** pzErrMsg);

// velmo_run on the text made from zFormat and the arguments (printf-style conversions; "%d" takes
// an int).
[[nodiscard]] int velmo_run_fmt(velmo* db, const char* zFormat, velmo_row_callback xCallback,
                                void* pArg, char** pzErrMsg, ...);

// Runs the formatted query and collects its whole answer: on VELMO_OK, *pazResult holds the
// column names (nColumn entries) followed by the values row after row, a null pointer for NULL;
// *pnRow and *pnColumn (either may be null) hold the counts. The caller releases the table with
// velmo_release_table. On failure *pazResult is null.
[[nodiscard]] int velmo_get_table_fmt(velmo* db, const char* zFormat, char*** pazResult,
                                      int* pnRow, int* pnColumn, char** pzErrMsg, ...);

// Frees a table made by velmo_get_table_fmt; null is accepted.
void velmo_release_table(char** azResult);
