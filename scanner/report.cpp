/*
 * Turns each row of the report query into a printed line by pairing the row's hit count with a
 * total fetched through a nested query on the same connection. A total that cannot be read becomes
 * 0, so a failed count still yields a line.
 */
#include "report.h"

#include "scan.h"

static const char kCountSql[] = "select count(*) from SIG where ID=%d";

int velmoReportPercent(int32_t q, int32_t t) {
  if (q <= 0) return 0;
  if (t <= 0 || q >= t) return 100;
  int64_t hundredQ = int64_t(q) * 100;
  // Adding t - 1 makes the truncating division round up: 1 of 3 gives (100 + 2) / 3 = 34.
  return int((hundredQ + t - 1) / t);
}

// The algorithm's number of constants, or 0 when the count query fails or answers no value.
static int32_t countConstants(velmo* db, int32_t id) {
  char** azResult = nullptr;
  int nRow = 0;
  int nColumn = 0;
  int32_t total = 0;
  int rc = velmo_get_table_fmt(db, kCountSql, &azResult, &nRow, &nColumn, nullptr, int(id));
  // The first value follows the nColumn column names.
  if (rc == VELMO_OK && azResult != nullptr && nRow >= 1 && nColumn >= 1) {
    total = velmoScanInt(azResult[nColumn]);
  }
  // Failed queries reach this release too; the cell's text has been converted by now.
  velmo_release_table(azResult);
  return total;
}

int velmoReportRow(void* pArg, int nColumn, char** azValue, char** /*azColumn*/) {
  ScanContext* p = static_cast<ScanContext*>(pArg);
  const char* zId = nColumn > 0 ? azValue[0] : nullptr;
  const char* zName = nColumn > 1 ? azValue[1] : nullptr;
  const char* zQ = nColumn > 2 ? azValue[2] : nullptr;
  int32_t q = velmoScanInt(zQ);
  p->nReported++;
  int32_t total = countConstants(p->db, velmoScanInt(zId));
  fprintf(p->pOut, "* %s - %d%%\n", zName != nullptr ? zName : VELMO_UNNAMED,
          velmoReportPercent(q, total));
  return 0;
}
