#include "scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "report.h"

// The statements of a run, in the order they are sent; their texts are fixed, doubled blanks
// included. The report callback sends the fifth (report.cpp).
static const char kResetSql[] = "update ALG set Q=0";
static const char kMatchSql[] = "select  ID,VAL,SEQ from SIG order by ID,SEQ;";
static const char kHitSql[] = "update ALG set Q=Q+1 where ID=%d";
static const char kReportSql[] = "select  ID,NAME,Q from ALG where Q>0;";

// ---- Numbers, paths, the MZ test ----

uint32_t velmoScanDecimal(const char* z) {
  if (z == nullptr) return 0;
  while (*z == ' ' || (*z >= '\t' && *z <= '\r')) z++;
  bool negative = *z == '-';
  if (*z == '-' || *z == '+') z++;
  uint32_t value = 0;
  for (; *z >= '0' && *z <= '9'; z++) value = value * 10u + uint32_t(*z - '0');
  return negative ? 0u - value : value;
}

int32_t velmoScanInt(const char* z) {
  uint32_t u = velmoScanDecimal(z);
  return u <= uint32_t(INT32_MAX) ? int32_t(u) : int32_t(u - 0x80000000u) + INT32_MIN;
}

// Length of the part of zExe that the base path keeps.
static size_t baseStemLength(const char* zExe) {
  size_t n = strlen(zExe);
  return n >= 3 ? n - 3 : 0;
}

int velmoScanBasePath(const char* zExe, char** pzBase) {
  *pzBase = nullptr;
  size_t nStem = baseStemLength(zExe);
  char* z = static_cast<char*>(velmoScanAlloc(nStem + sizeof("ovl")));
  if (z == nullptr) return VELMO_NO_MEMORY;
  memcpy(z, zExe, nStem);
  memcpy(z + nStem, "ovl", sizeof("ovl"));
  *pzBase = z;
  return VELMO_OK;
}

int velmoScanReadLink(const char* zLink, char** pzTarget) {
  *pzTarget = nullptr;
  // readlink does not say how long the target is: retry with a doubled buffer until it fits.
  for (size_t n = 256;; n *= 2) {
    char* z = static_cast<char*>(velmoScanAlloc(n));
    if (z == nullptr) return VELMO_NO_MEMORY;
    ssize_t nGot = readlink(zLink, z, n);
    if (nGot >= 0 && size_t(nGot) < n) {
      z[nGot] = '\0';
      *pzTarget = z;
      return VELMO_OK;
    }
    velmoScanFree(z);
    if (nGot < 0 || n > SIZE_MAX / 4) return VELMO_OPEN_FAILED;
  }
}

bool velmoScanNotMz(const uint8_t* aBuf, int64_t nFile) {
  return !(nFile >= 2 && aBuf[0] == 'M' && aBuf[1] == 'Z');
}

// ---- Matching callback ----

int velmoScanMatchRow(void* pArg, int nColumn, char** azValue, char** /*azColumn*/) {
  ScanContext* p = static_cast<ScanContext*>(pArg);
  if (nColumn < 2 || azValue[0] == nullptr || azValue[1] == nullptr) return 0;
  uint32_t constant = velmoScanDecimal(azValue[1]) ^ VELMO_SIG_MASK;
  // An MZ file is little-endian code, so its constants are not looked for big-endian.
  if (velmoMatcherContains(&p->matcher, constant, p->notMz)) {
    int rc =
        velmo_run_fmt(p->db, kHitSql, nullptr, nullptr, nullptr, int(velmoScanInt(azValue[0])));
    if (rc != VELMO_OK) fprintf(p->pOut, "internal error #1\n");
  }
  return 0;
}

// ---- Driver ----

static void printUsage(FILE* pOut, const char* zProgram) {
  fprintf(pOut,
          "usage: %s filename\n\nMore details about VELMO and its usage may be found on Web site\n"
          "at %s. Updates may also be found there.\n",
          zProgram, VELMO_HOME_PAGE);
}

// Opens the base beside zExe and resets its counters. On failure prints the message naming the
// base path and returns false with p->db null.
static bool openBase(ScanContext* p, const char* zExe) {
  char* zBase = nullptr;
  int rc = zExe != nullptr ? velmoScanBasePath(zExe, &zBase) : VELMO_OPEN_FAILED;
  if (rc == VELMO_OK) {
    p->db = velmo_connect(zBase, 1, nullptr);
    if (p->db == nullptr) rc = VELMO_OPEN_FAILED;
  }
  if (rc == VELMO_OK) rc = velmo_run_fmt(p->db, kResetSql, nullptr, nullptr, nullptr);
  if (rc != VELMO_OK) {
    if (zBase != nullptr) {
      fprintf(p->pOut, "Invalid or unaccessible file: %s\n", zBase);
    } else {  // no memory for the path, or no executable path: print it piecewise
      const char* zStem = zExe != nullptr ? zExe : "";
      size_t nStem = baseStemLength(zStem);
      fprintf(p->pOut, "Invalid or unaccessible file: %.*sovl\n",
              int(nStem < INT_MAX ? nStem : INT_MAX), zStem);
    }
    if (p->db != nullptr) velmo_disconnect(p->db);
    p->db = nullptr;
  }
  velmoScanFree(zBase);
  return rc == VELMO_OK;
}

static bool isDirectory(FILE* pFile) {
  struct stat st;
  return fstat(fileno(pFile), &st) == 0 && S_ISDIR(st.st_mode);
}

// Loads the file at zPath whole into p->file (p->aBuf), followed by 8 spare bytes, with its size
// in p->nFile. The block is reserved before the file is opened; a regular file is mapped into it
// rather than copied. On failure prints the message and returns false with nothing reserved.
static bool loadFile(ScanContext* p, const char* zPath) {
  struct stat st;
  if (stat(zPath, &st) != 0) {
    fprintf(p->pOut, "File not found: %s\n", zPath);
    return false;
  }
  int64_t nFile = st.st_size;
  if (velmoMatchFileReserve(&p->file, nFile) != VELMO_OK) {
    fprintf(p->pOut, "Insufficient memory to read file (requested %llu bytes)\n",
            static_cast<unsigned long long>(nFile) + 8);
    return false;
  }
  // A directory opens for reading on this system but has no bytes to read.
  FILE* pFile = fopen(zPath, "rb");
  if (pFile == nullptr || isDirectory(pFile)) {
    fprintf(p->pOut, "Unable open %s\n", zPath);
    if (pFile != nullptr) fclose(pFile);
    velmoMatchFileRelease(&p->file);
    return false;
  }
  // A file that shrank since its status query (or shrinks during the scan) leaves zero bytes at
  // the end of the buffer; the size stays the one reported.
  velmoMatchFileLoad(&p->file, fileno(pFile), nFile);
  fclose(pFile);
  p->aBuf = p->file.aBuf;
  p->nFile = nFile;
  return true;
}

// Runs the matching pass and the report over the loaded file, then prints the closing line.
static void analyzeFile(ScanContext* p, const char* zPath) {
  fprintf(p->pOut, "File: %s, %lld byte(s)\n\nanalyzing... ", zPath,
          static_cast<long long>(p->nFile));
  p->notMz = velmoScanNotMz(p->aBuf, p->nFile);
  velmoMatcherInit(&p->matcher, p->aBuf, p->nFile);
  p->matcher.fd = p->file.nMapped > 0 ? p->file.fd : -1;
  // The index is built while the base sorts its constants (a base without any pays for it only on
  // the cores to spare).
  velmoMatcherStart(&p->matcher);
  if (velmo_run(p->db, kMatchSql, velmoScanMatchRow, p, nullptr) != VELMO_OK) {
    fprintf(p->pOut, "aborted, unknown base format\n");
  } else {
    fprintf(p->pOut, "done\n\nresults:\n");
    // A report that fails midway keeps the lines it printed and their count; nothing to undo.
    static_cast<void>(velmo_run(p->db, kReportSql, velmoReportRow, p, nullptr));
  }
  velmoMatcherClear(&p->matcher);
  fprintf(p->pOut, "%s\ntotal %d algorithm(s) recognized\n", p->nReported > 0 ? "" : "* none\n",
          p->nReported);
}

int velmoScanRun(int argc, char** argv, const char* zExe, FILE* pOut) {
  ScanContext ctx = {};
  ctx.pOut = pOut;
  fprintf(pOut, "VELMO %s - detection of cryptographic algorithms by their constants\n",
          VELMO_TOOL_VERSION);
  if (!openBase(&ctx, zExe)) return 1;
  int status = 0;
  if (argc < 2) {
    printUsage(pOut, argc > 0 && argv[0] != nullptr ? argv[0] : "velmo");
    status = 2;
  } else if (loadFile(&ctx, argv[1])) {
    analyzeFile(&ctx, argv[1]);
  }
  velmoMatchFileRelease(&ctx.file);
  velmo_disconnect(ctx.db);
  return status;
}
