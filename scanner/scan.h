// scan: the tool's main flow and the scan context it shares with the two row callbacks.
//
// The driver prints the banner, opens the signature base beside the executable and resets its
// counters, loads the file to analyse whole, runs the matching pass (the matching callback, here)
// and the report (report.h), and returns the exit status. The base is reached only through the
// six calls of velmo.h and five fixed statements; the file's bytes only through the matcher
// (match.h). Everything is written to one output stream; the driver never exits the process.
#pragma once

#include <cstdint>
#include <cstdio>

#include "match.h"
#include "velmo.h"

// The tool's version, set by the build from the project version.
constexpr const char* VELMO_TOOL_VERSION = VELMO_VERSION_TEXT;

// The web page named in the usage text.
constexpr const char* VELMO_HOME_PAGE = "https://velmo.example.org";

// Text printed for an algorithm whose NAME is NULL.
constexpr const char* VELMO_UNNAMED = "(unnamed)";

// State of one run, shared by the driver and the callbacks (passed as their callback argument).
// The matching and report callbacks read it and update the reported count.
struct ScanContext {
  velmo* db;        // owns: the open signature base
  MatchFile file;   // owns: the file's bytes followed by 8 spare bytes (mapped or read)
  uint8_t* aBuf;    // file.aBuf, or null before the file is loaded
  int64_t nFile;    // the file's size from its status query
  bool notMz;       // false only when the file's first two bytes are "M" then "Z"
  int nReported;    // algorithms printed by the report
  Matcher matcher;  // over aBuf[0..nFile)
  FILE* pOut;       // borrowed: where every message goes
};

// Runs the tool: argv[1] is the file to analyse (further arguments are ignored), zExe the
// executable's full path (null when unknown: the base then cannot be opened). Writes every message
// to pOut and returns the exit status: 1 when the base cannot be opened or reset, 2 when no file is
// named, 0 otherwise (also when the file is missing, unreadable or too large for memory).
int velmoScanRun(int argc, char** argv, const char* zExe, FILE* pOut);

// The signature base's path: zExe with its last three characters replaced by "ovl" (a path of
// fewer than three characters is replaced whole). Returns VELMO_OK or VELMO_NO_MEMORY; *pzBase is
// null on failure. Caller frees *pzBase with velmoScanFree.
[[nodiscard]] int velmoScanBasePath(const char* zExe, char** pzBase);

// Reads the target of the symbolic link zLink (for the tool, "/proc/self/exe"), however long.
// Returns VELMO_OK, VELMO_OPEN_FAILED when the link cannot be read, or VELMO_NO_MEMORY; *pzTarget
// is null on failure. Caller frees *pzTarget with velmoScanFree.
[[nodiscard]] int velmoScanReadLink(const char* zLink, char** pzTarget);

// The decimal conversion of every number read from the base: leading white space, an optional
// "+" or "-", then digits accumulated modulo 2^32 with no overflow check; the first other
// character ends the number. No digits, or a null text, gives 0.
uint32_t velmoScanDecimal(const char* z);

// velmoScanDecimal read as a two's-complement 32-bit integer ("4294967295" and "-1" give -1).
int32_t velmoScanInt(const char* z);

// True unless the file's first two bytes are "M" then "Z"; a file shorter than two bytes is never
// an MZ file.
bool velmoScanNotMz(const uint8_t* aBuf, int64_t nFile);

// Matching callback, one call per SIG row (ID, VAL, SEQ); pArg is the ScanContext. Unmasks VAL,
// looks for it little-endian and, unless the file is an MZ file, big-endian, and on a hit raises
// its algorithm's count in the base, printing "internal error #1" when that fails. Rows with a NULL
// ID or VAL are skipped. Always returns 0.
int velmoScanMatchRow(void* pArg, int nColumn, char** azValue, char** azColumn);
