// func: the built-in SQL functions every connection offers.
//
// Plain functions (min, max, length, substr, abs, round, upper, lower, coalesce, random, like,
// glob, last_insert_rowid) and aggregates (min, max, sum, avg, count), registered through the
// same calls an application uses. Arguments arrive as texts (NULL as a null pointer); results are
// set through the velmo_result_ calls. It sits on util, the OS layer's random source and the
// function calls of velmo_internal.h; it knows no column types and reports no errors: a copy
// that cannot be made leaves the result NULL.
#pragma once

#include "velmo_internal.h"

// Registers every built-in function on db, in the fixed order that makes the exact-count
// definitions win over the any-count ones. Called once when the connection opens.
void velmoRegisterBuiltins(velmo* db);
