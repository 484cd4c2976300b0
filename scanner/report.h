// report: the report callback, which prints one line per recognised algorithm with the share of
// its constants found, and the percentage it prints.
//
// Runs inside the report statement of the driver (scan.h), on its scan context; it reads the base
// only through the count query below and writes only to the context's output stream.
#pragma once

#include <cstdint>

// The share q / t in per cent, rounded up: the smallest whole number not below 100 x q / t,
// computed exactly in 64-bit integers. Kept within 0..100 whatever the inputs: q <= 0 gives 0;
// q >= t (a base changed during the run) gives 100; and t <= 0, which means the count query failed
// and the total is unknown, gives 100 when q > 0, since the algorithm did show hits.
int velmoReportPercent(int32_t q, int32_t t);

// Report callback, one call per ALG row with hits (ID, NAME, Q); pArg is the ScanContext. Counts
// the algorithm as reported, asks the base for its number of constants, and prints
// "* NAME - P%" (VELMO_UNNAMED for a NULL NAME). Always returns 0.
int velmoReportRow(void* pArg, int nColumn, char** azValue, char** azColumn);
