// Fuzz harness for the virtual machine: the input is decoded into a program of valid opcodes with
// small random operands and jumps in and just outside the program, which runs against a small
// database (fresh for every input) under an instruction budget. Any outcome but a crash, a hang,
// a leak or a sanitizer report is fine; afterwards no cursor may be left open on the file.
//
// Input layout (fuzz/vm_seeds.py assembles the seed corpus in the same encoding):
//   byte 0   options: bit 0 the connection has a temporary database; bit 1 list the program
//            (velmoVmExplain) instead of running it; bit 2 no row callback; bit 3 the callback
//            asks to stop at row byte 1; bit 4 a write transaction is open before the run (as
//            inside BEGIN) and bit 5 commits it afterwards (else it is rolled back); bit 6
//            the first row runs a nested program on the connection from inside the callback;
//            bit 7 trace even a program that cannot loop
//   byte 1   the row at which the callback asks to stop (with bit 3)
//   byte 2   the connection's last random record number, times 1000
//   byte 3   bit 0: the nested program writes (else it reads)
//   then 4 bytes per instruction (at most kMaxOps):
//     opcode  1 + byte % 113
//     p1      byte < 232: byte % 24 - 2 (-2..21); else a large value from kBigP1 for the opcodes
//             whose p1 is a plain number (Integer, AddImm, Limit, VerifyCookie), byte % 24 - 2
//             for the others
//     p2      byte < 160: byte % (count + 4) - 2, an address from just before to just past the
//             program; else (byte - 160) % 24 - 2
//     p3      by opcode: FileOpen picks a name inside the scratch folder, "stdin" or null;
//             Function, AggInit and AggFunc a test function of the right kind; CreateTable and
//             CreateIndex an integer slot; otherwise (and for byte % 16 >= 12 in those) a text
//             of kTexts, copied (bit 7 set) or static
//
// The scratch folder (made once per process in /dev/shm or /tmp, removed at exit) holds the
// database image, the files FileOpen may read and the database in use. Standard input is
// /dev/null. The budget is enforced through the trace stream: its writer counts instruction
// lines (a few costly opcodes count as several) and sets the connection's stop flag past
// kBudget, or once the heap has grown by kHeapLimit bytes (a doubling loop of Dup and Concat
// would otherwise exhaust memory within a few dozen rounds).
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "btree.h"
#include "os.h"
#include "util.h"
#include "velmo_internal.h"
#include "vm.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

constexpr int kMaxOps = 200;
constexpr long kBudget = 1000;                // instructions per run
constexpr size_t kHeapLimit = 32u << 20;      // heap growth per run
constexpr int kRoots[] = {2, 3, 4, 5, 6};    // trees of the base database

const int32_t kBigP1[] = {-100,       100,        255,         256,        1000,
                          65535,      65536,      1048576,     2147483647, -2147483647 - 1,
                          -2147483647, 1073741824, 31,         32,         33,
                          -33,        127,        128,         999,        1001,
                          100000,     -1,         0,           7};
static_assert(sizeof kBigP1 / sizeof kBigP1[0] == 256 - 232);

// Texts for p3; index 0 to 5 are null so that most instructions carry none.
const char* const kTexts[] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "", "a", "0", "1", "-5", "2.5", "10",
    "10a", "abc", "+", "-", "+-", "-+", "++-", "+-+-+", ",", "\t", "  two\t words \n", "12",
    "1.0e5", "1e5", "2147483647", "-2147483648", "\\N", "3", "x",
    "a text longer than the thirty-two bytes of a short buffer",
    "0123456789012345678901234567890", "01234567890123456789012345678901"};
constexpr int kNumTexts = static_cast<int>(sizeof kTexts / sizeof kTexts[0]);

// ---------------------------------------------------------------------------------------------
// Test functions. Every argument is checked to be a whole text; every aggregate uses only the
// first 8 bytes of its context, since two functions may share a cell and its context.

void touchArgs(int argc, const char** argv) {
  volatile size_t total = 0;
  for (int i = 0; i < argc; i++) {
    if (argv[i] != nullptr) total = total + strlen(argv[i]);
  }
}

void fnJoin(velmo_fn_context* pCtx, int argc, const char** argv) {
  std::string s;
  for (int i = 0; i < argc; i++) s += std::string(i ? "|" : "") + (argv[i] ? argv[i] : "~");
  (void)velmo_result_text(pCtx, s.c_str(), -1);
}
void fnCount(velmo_fn_context* pCtx, int argc, const char** argv) {
  touchArgs(argc, argv);
  velmo_result_int(pCtx, argc);
}
void fnHalf(velmo_fn_context* pCtx, int argc, const char** argv) {
  touchArgs(argc, argv);
  velmo_result_real(pCtx, argc / 2.0 + 0.25);
}
void fnNull(velmo_fn_context* pCtx, int argc, const char** argv) {
  touchArgs(argc, argv);
  (void)velmo_result_text(pCtx, "replaced", -1);
  (void)velmo_result_text(pCtx, nullptr, 0);
}
// Replaces its result several times: short, long, a prefix, a number, text again.
void fnChange(velmo_fn_context* pCtx, int argc, const char** argv) {
  touchArgs(argc, argv);
  char* z = velmo_result_text(pCtx, "short", -1);
  if (z != nullptr && strcmp(z, "short") != 0) abort();
  z = velmo_result_text(pCtx, "a result well beyond the thirty bytes of the short buffer", -1);
  if (z != nullptr && strlen(z) != 57) abort();
  velmo_result_int(pCtx, -7);
  const char* zFirst = argc > 0 && argv[0] ? argv[0] : "none";
  z = velmo_result_text(pCtx, zFirst, strlen(zFirst) < 3 ? -1 : 3);  // a prefix of 3 bytes
  if (z != nullptr && strlen(z) > 3) abort();
}
void fnUser(velmo_fn_context* pCtx, int argc, const char** argv) {
  touchArgs(argc, argv);
  (void)velmo_result_text(pCtx, static_cast<const char*>(velmo_fn_user_data(pCtx)), -1);
}

int64_t* aggCounter(velmo_fn_context* pCtx, int nByte) {
  return static_cast<int64_t*>(velmo_agg_context(pCtx, nByte));
}
void stepCount(velmo_fn_context* pCtx, int argc, const char** argv) {
  touchArgs(argc, argv);
  if (velmo_agg_step_count(pCtx) < 1) abort();
  if (int64_t* p = aggCounter(pCtx, 8)) ++*p;
}
void finalCount(velmo_fn_context* pCtx) {
  int64_t* p = aggCounter(pCtx, 8);
  velmo_result_int(pCtx, p ? static_cast<int>(*p) : -1);
}
// A context too large for the cell's short buffer.
void stepSum(velmo_fn_context* pCtx, int argc, const char** argv) {
  touchArgs(argc, argv);
  int64_t* p = aggCounter(pCtx, 100);
  if (p != nullptr && argc > 0 && argv[0] != nullptr) *p += atoi(argv[0]);
}
void finalSum(velmo_fn_context* pCtx) {
  int64_t* p = aggCounter(pCtx, 100);
  velmo_result_real(pCtx, p ? static_cast<double>(*p) * 0.5 : 0.0);
}
// A context of exactly the short buffer's size; a result whose length follows the step count.
void stepText(velmo_fn_context* pCtx, int argc, const char** argv) {
  touchArgs(argc, argv);
  (void)aggCounter(pCtx, 32);
}
void finalText(velmo_fn_context* pCtx) {
  (void)aggCounter(pCtx, 32);
  int n = velmo_agg_step_count(pCtx);
  std::string s(static_cast<size_t>(n < 0 ? 0 : n % 50), 'g');
  (void)velmo_result_text(pCtx, s.c_str(), -1);
}
// No context while stepping; finalize makes one.
void stepNothing(velmo_fn_context* pCtx, int argc, const char** argv) {
  touchArgs(argc, argv);
  (void)velmo_agg_step_count(pCtx);
}
void finalLate(velmo_fn_context* pCtx) {
  (void)aggCounter(pCtx, 200);
  (void)velmo_result_text(pCtx, "done", -1);
}

char gUserData[] = "user data";
FuncDef gScalar[] = {
    {fnJoin, nullptr, nullptr, -1, nullptr, nullptr},
    {fnCount, nullptr, nullptr, -1, nullptr, nullptr},
    {fnHalf, nullptr, nullptr, 1, nullptr, nullptr},
    {fnNull, nullptr, nullptr, 0, nullptr, nullptr},
    {fnChange, nullptr, nullptr, 2, nullptr, nullptr},
    {fnUser, nullptr, nullptr, -1, gUserData, nullptr},
};
FuncDef gAggregate[] = {
    {nullptr, stepCount, finalCount, -1, nullptr, nullptr},
    {nullptr, stepSum, finalSum, 1, nullptr, nullptr},
    {nullptr, stepText, finalText, -1, nullptr, nullptr},
    {nullptr, stepNothing, finalLate, 0, gUserData, nullptr},
};

// ---------------------------------------------------------------------------------------------
// The base database, built here with the machine's byte layouts (not by the machine itself).

std::string intKey(int32_t v) {
  uint8_t b[4];
  velmoPutBig32(b, static_cast<uint32_t>(v) ^ 0x80000000u);
  return std::string(reinterpret_cast<char*>(b), 4);
}

// A table record; a null field is NULL.
std::string record(const std::vector<const char*>& fields) {
  size_t n = fields.size();
  size_t d = 0;
  for (const char* z : fields) d += z ? strlen(z) + 1 : 0;
  size_t w = d + n + 1 < 256 ? 1 : d + 2 * n + 2 < 65536 ? 2 : 3;
  std::string head;
  std::string body;
  auto put = [&](size_t off) {
    for (size_t k = 0; k < w; k++) head += static_cast<char>((off >> (8 * k)) & 0xff);
  };
  size_t start = w * (n + 1);
  for (const char* z : fields) {
    put(start + body.size());
    if (z) body.append(z, strlen(z) + 1);
  }
  put(start + body.size());
  return head + body;
}

std::string numberKey(double r) {
  char z[VELMO_SORT_TEXT_SIZE];
  velmoRealToSortText(r, z);
  return std::string(1, '\0') + z + std::string(1, '\0');
}

struct Entry {
  std::string key;
  std::string data;
};

bool fill(Btree* pBt, int root, const std::vector<Entry>& entries) {
  BtCursor* pCur = nullptr;
  if (velmoBtOpenCursor(pBt, root, 1, &pCur) != VELMO_OK) return false;
  bool ok = true;
  for (const Entry& e : entries) {
    ok = ok && velmoBtInsert(pCur, e.key.data(), static_cast<int>(e.key.size()), e.data.data(),
                             static_cast<int>(e.data.size())) == VELMO_OK;
  }
  (void)velmoBtCloseCursor(pCur);
  return ok;
}

// Root 2: a schema-like table. Root 3: 40 rows of three fields. Root 4: an index on root 3's
// first field. Root 5: records with 2- and 3-byte offsets, empty data, a damaged record and the
// largest record number. Root 6: an index with keys too short to end in a record number.
bool buildBase(const std::string& path) {
  Btree* pBt = nullptr;
  if (velmoBtOpen(path.c_str(), 50, &pBt) != VELMO_OK) return false;
  bool ok = velmoBtBeginWrite(pBt) == VELMO_OK;
  for (int i = 3; i <= 6 && ok; i++) {
    Pgno root = 0;
    ok = (i == 4 || i == 6 ? velmoBtNewIndex(pBt, &root) : velmoBtNewTable(pBt, &root)) ==
             VELMO_OK &&
         root == static_cast<Pgno>(i);
  }
  std::vector<Entry> schema = {
      {intKey(1), record({"table", "t1", "t1", "3", "create table t1(a,b,c)"})},
      {intKey(2), record({"index", "i1", "t1", "4", "create index i1 on t1(a)"})},
      {intKey(3), record({"table", "t2", "t2", "5", nullptr})},
  };
  std::vector<Entry> t1;
  std::vector<Entry> i1;
  for (int i = 1; i <= 40; i++) {
    std::string a = std::to_string(i % 13 == 0 ? -i : i);
    std::string b = std::to_string(i * i);
    std::string c = "name" + std::to_string(i);
    t1.push_back({intKey(i), record({a.c_str(), i % 7 == 0 ? nullptr : b.c_str(), c.c_str()})});
    i1.push_back({numberKey(atof(a.c_str())) + intKey(i), ""});
  }
  std::string wide(300, 'w');
  std::string huge(70000, 'h');
  std::vector<Entry> t2 = {
      {intKey(-1), record({"neg", "", nullptr})},
      {intKey(0), record({wide.c_str(), "2.5", "x"})},
      {intKey(1), record({huge.c_str(), "-1"})},
      {intKey(2), ""},
      {intKey(3), std::string("\x05\x09\x02z", 4)},  // offsets beyond the record
      {intKey(2147483647), record({"last"})},
  };
  std::vector<Entry> odd = {
      {"a", ""}, {std::string("ab\0", 3), ""}, {"abcdefghij", ""}, {intKey(5), ""},
      {std::string(1, '\0') + "x" + intKey(9), ""}};
  ok = ok && fill(pBt, 2, schema) && fill(pBt, 3, t1) && fill(pBt, 4, i1) && fill(pBt, 5, t2) &&
       fill(pBt, 6, odd);
  int aMeta[VELMO_N_BTREE_META] = {0, 3, 1, 0};
  ok = ok && velmoBtSetMeta(pBt, aMeta) == VELMO_OK && velmoBtCommit(pBt) == VELMO_OK;
  (void)velmoBtClose(pBt);
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Process-wide state: the scratch folder, the base image, the budgeting trace stream.

void writeFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
  fclose(f);
}

std::string readFile(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

struct Budget {
  velmo* db = nullptr;
  long nInstr = 0;
  bool atLineStart = true;
  size_t heapBase = 0;
};

size_t heapInUse() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    return __sanitizer_get_current_allocated_bytes();
  }
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Instructions that cost far more than the others (a temporary file each, a walk of the whole
// file) count as several; the trace line shows the opcode name from its sixth character.
long instructionWeight(const char* zLine, size_t n) {
  static const struct {
    const char* zName;
    long weight;
  } kHeavy[] = {{"OpenTemp ", 50}, {"IntegrityCk ", 20}, {"FileOpen ", 5}};
  for (const auto& h : kHeavy) {
    size_t len = strlen(h.zName);
    if (n >= 5 + len && memcmp(zLine + 5, h.zName, len) == 0) return h.weight;
  }
  return 1;
}

// The trace writer: instruction lines start with the address, stack lines with "Stack:". The
// machine flushes after each instruction line, so a line arrives whole.
ssize_t traceWrite(void* pCookie, const char* buf, size_t size) {
  Budget* b = static_cast<Budget*>(pCookie);
  const char* z = buf;
  const char* zEnd = buf + size;
  while (z < zEnd) {
    if (b->atLineStart && *z != 'S') {
      long before = b->nInstr;
      b->nInstr += instructionWeight(z, static_cast<size_t>(zEnd - z));
      // The heap is measured at every instruction where the sanitizer's counter makes that
      // cheap; else every 16 instructions (mallinfo2 walks the allocator's bins), which lets a
      // doubling loop of Dup and Concat run four more rounds past the limit.
      bool measure = __sanitizer_get_current_allocated_bytes != nullptr ||
                     (before >> 4) != (b->nInstr >> 4);
      if (b->nInstr > kBudget || (measure && heapInUse() > b->heapBase + kHeapLimit)) {
        b->db->flags |= VELMO_StopRequest;
      }
    }
    const char* zNl = static_cast<const char*>(memchr(z, '\n', static_cast<size_t>(zEnd - z)));
    b->atLineStart = zNl != nullptr;
    z = zNl != nullptr ? zNl + 1 : zEnd;
  }
  return static_cast<ssize_t>(size);
}

struct Scratch {
  std::string dir;
  std::string dbPath;
  std::string baseImage;
  std::vector<std::string> inputNames;  // FileOpen's menu
  Budget budget;
  FILE* pTrace = nullptr;
  bool verbose = false;  // VELMO_FUZZ_VERBOSE: each run's outcome on stderr
};

void removeScratch();

Scratch* scratch() {
  static Scratch* s = nullptr;
  if (s != nullptr) return s;
  s = new Scratch;
  // A memory file system where there is one: every input rewrites the database.
  std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  tmpl += "/velmo_vm_fuzz_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  s->dir = tmpl;
  s->verbose = getenv("VELMO_FUZZ_VERBOSE") != nullptr;
  atexit(removeScratch);
  // COPY input: escapes, the NULL marker, the end-of-data line, a continued line, a long line,
  // another delimiter, a NUL byte, no newline at the end.
  writeFile(s->dir + "/copy1.txt",
            "a\t\\N\tc\n1\t2\t3\nx\\ty\tz\\\\w\tv\ttoo\tmany\n\\N\n\nafter empty\n\\.\nnever\n");
  writeFile(s->dir + "/copy2.txt", "k,v\\,w,\\N\none\\\ntwo,3\n" + std::string(700, 'L') +
                                       ",x\n" + std::string("nul\0byte,y\n", 11) + "end,\\");
  writeFile(s->dir + "/empty.txt", "");
  s->inputNames = {"",  // null p3
                   "stdin", "STDIN", s->dir + "/copy1.txt", s->dir + "/copy2.txt",
                   s->dir + "/empty.txt", s->dir + "/missing.txt", s->dir};
  s->dbPath = s->dir + "/test.db";
  std::string basePath = s->dir + "/base.db";
  if (!buildBase(basePath)) abort();
  s->baseImage = readFile(basePath);
  cookie_io_functions_t io = {nullptr, traceWrite, nullptr, nullptr};
  s->pTrace = fopencookie(&s->budget, "w", io);
  if (s->pTrace == nullptr) abort();
  setvbuf(s->pTrace, nullptr, _IOFBF, 1 << 14);
  int fd = open("/dev/null", O_RDONLY);
  if (fd < 0 || dup2(fd, 0) < 0) abort();
  close(fd);
  return s;
}

void removeScratch() {
  Scratch* s = scratch();
  for (const char* name : {"copy1.txt", "copy2.txt", "empty.txt", "base.db", "test.db",
                           "test.db-journal"}) {
    (void)unlink((s->dir + "/" + name).c_str());
  }
  (void)rmdir(s->dir.c_str());
}

// ---------------------------------------------------------------------------------------------
// One input

struct RowState {
  velmo* db = nullptr;
  int nRow = 0;
  int stopAt = -1;
  int nested = -1;  // the nested program the first row runs, or -1
};

int countRow(void* pArg, int, char**, char**) {
  ++*static_cast<int*>(pArg);
  return 0;
}

// A program run from inside the row callback on the same connection, as a callback may run
// statements: a read of root 3, or a write that takes a transaction of its own. Neither loops.
void runNested(velmo* db, int which) {
  static const VmOpTemplate kRead[] = {
      {OP_Open, 0, 3, nullptr, 0},    {OP_Rewind, 0, -6, nullptr, 0},
      {OP_Column, 0, 2, nullptr, 0},  {OP_Recno, 0, 0, nullptr, 0},
      {OP_Callback, 2, 0, nullptr, 0}, {OP_Close, 0, 0, nullptr, 0},
  };
  static const VmOpTemplate kWrite[] = {
      {OP_Transaction, 0, 0, nullptr, 0}, {OP_OpenWrite, 0, 3, nullptr, 0},
      {OP_NewRecno, 0, 0, nullptr, 0},    {OP_String, 0, 0, "nested", 0},
      {OP_MakeRecord, 1, 0, nullptr, 0},  {OP_PutIntKey, 0, 1, nullptr, 0},
      {OP_Commit, 0, 0, nullptr, 0},
  };
  Vm* p = velmoVmCreate(db);
  if (p == nullptr) return;
  if (which == 0) {
    (void)velmoVmAddOpList(p, static_cast<int>(std::size(kRead)), kRead);
  } else {
    (void)velmoVmAddOpList(p, static_cast<int>(std::size(kWrite)), kWrite);
  }
  int nRow = 0;
  char* zErr = nullptr;
  (void)velmoVmExec(p, countRow, &nRow, &zErr, nullptr, nullptr);
  velmoMemFree(zErr);
  velmoVmDelete(p);
}

int rowCallback(void* pArg, int nColumn, char** azValue, char** azColumn) {
  RowState* st = static_cast<RowState*>(pArg);
  // nColumn values (null for NULL) and a null pointer; nColumn names. NullCallback passes no
  // values at all.
  volatile size_t total = 0;
  if (nColumn < 0 || azColumn == nullptr) abort();
  for (int i = 0; i < nColumn; i++) {
    if (azValue != nullptr && azValue[i] != nullptr) total = total + strlen(azValue[i]);
    if (azColumn[i] != nullptr) total = total + strlen(azColumn[i]);
  }
  if (azValue != nullptr && azValue[nColumn] != nullptr) abort();
  if (st->nRow == 0 && st->nested >= 0) {
    st->db->nestingDepth++;
    runNested(st->db, st->nested);
    st->db->nestingDepth--;
  }
  return st->nRow++ == st->stopAt ? 1 : 0;
}

// Opcodes whose p2 is a jump target.
bool isJumpOpcode(int op) {
  switch (op) {
    case OP_MoveTo: case OP_Distinct: case OP_Found: case OP_NotFound: case OP_IsUnique:
    case OP_NotExists: case OP_Last: case OP_Rewind: case OP_Next: case OP_IdxGT: case OP_IdxGE:
    case OP_ListRead: case OP_SortNext: case OP_SortCallback: case OP_FileRead: case OP_AggFocus:
    case OP_AggNext: case OP_SetFound: case OP_SetNotFound: case OP_Goto: case OP_If:
    case OP_Callback: case OP_MustBeInt: case OP_Eq: case OP_Ne: case OP_Lt: case OP_Le:
    case OP_Gt: case OP_Ge: case OP_IsNull: case OP_NotNull:
      return true;
    default:
      return false;
  }
}

bool isValueOpcode(int op) {
  return op == OP_Integer || op == OP_AddImm || op == OP_Limit || op == OP_VerifyCookie;
}

void setP3(Vm* p, int addr, int op, uint8_t b, int32_t* pSlot) {
  Scratch* s = scratch();
  bool menu = true;
  if (op == OP_FileOpen) {
    const std::string& name = s->inputNames[b % s->inputNames.size()];
    if (!name.empty()) velmoVmChangeP3(p, addr, name.c_str(), 0);
    return;
  }
  if (b % 16 < 12) {
    if (op == OP_Function) {
      velmoVmChangeP3(p, addr, reinterpret_cast<char*>(&gScalar[b % std::size(gScalar)]),
                      P3_POINTER);
      menu = false;
    } else if (op == OP_AggInit || op == OP_AggFunc) {
      velmoVmChangeP3(p, addr, reinterpret_cast<char*>(&gAggregate[b % std::size(gAggregate)]),
                      P3_POINTER);
      menu = false;
    } else if (op == OP_CreateTable || op == OP_CreateIndex) {
      velmoVmChangeP3(p, addr, reinterpret_cast<char*>(pSlot), P3_POINTER);
      menu = false;
    }
  }
  if (menu) {
    const char* z = kTexts[(b & 0x7f) % kNumTexts];
    if (z != nullptr) velmoVmChangeP3(p, addr, z, (b & 0x80) ? 0 : P3_STATIC);
  }
}

void settleOuter(Btree* pBt, bool commit) {
  if (!pBt->inWrite) return;
  if (commit && velmoBtCommit(pBt) == VELMO_OK) return;
  (void)velmoBtRollback(pBt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Scratch* s = scratch();
  if (size < 4) return 0;
  uint8_t options = data[0];
  int nOp = static_cast<int>((size - 4) / 4);
  if (nOp > kMaxOps) nOp = kMaxOps;

  static const uint8_t kRandKey[] = {'v', 'm', 'f', 'u', 'z', 'z'};
  velmoRandKeyForTest(kRandKey, static_cast<int>(sizeof kRandKey));
  writeFile(s->dbPath, s->baseImage);
  (void)unlink((s->dbPath + "-journal").c_str());

  velmo db;
  memset(&db, 0, sizeof db);
  velmoHashSetup(&db.tableByName, VELMO_HASH_STRING, 0);
  velmoHashSetup(&db.indexByName, VELMO_HASH_STRING, 0);
  velmoHashSetup(&db.tblDrop, VELMO_HASH_POINTER, 0);
  velmoHashSetup(&db.idxDrop, VELMO_HASH_POINTER, 0);
  velmoHashSetup(&db.functionByName, VELMO_HASH_STRING, 1);
  db.defaultConflict = VELMO_CONFLICT_DEFAULT;
  db.lastRandomRecno = data[2] * 1000;
  db.schemaCookie = 3;
  db.nextCookie = 4;
  if (velmoBtOpen(s->dbPath.c_str(), 20, &db.pMainBtree) != VELMO_OK) abort();
  (void)velmoBtSetCacheLimit(db.pMainBtree, -20);  // no syncs: the file is thrown away
  // Temporary files take their names from the random source, keyed the same way in every
  // process: two harness processes at once may collide on a name, and the second then runs
  // without a temporary database.
  if (options & 0x01) {
    if (velmoBtOpen(nullptr, 10, &db.pTempBtree) == VELMO_OK) {
      (void)velmoBtSetCacheLimit(db.pTempBtree, -10);
    }
  }
  if (options & 0x10) {
    if (velmoBtBeginWrite(db.pMainBtree) != VELMO_OK) abort();
    if (db.pTempBtree != nullptr && velmoBtBeginWrite(db.pTempBtree) != VELMO_OK) {
      (void)velmoBtClose(db.pTempBtree);
      db.pTempBtree = nullptr;
    }
    db.flags |= VELMO_TransOpen;
  }

  int32_t aSlot[kMaxOps] = {};
  Vm* p = velmoVmCreate(&db);
  if (p == nullptr) abort();
  const uint8_t* op = data + 4;
  bool mayLoop = false;  // a jump backward: only the budget ends the run
  long weight = 0;
  for (int i = 0; i < nOp; i++, op += 4) {
    int opcode = 1 + op[0] % VELMO_VM_N_OPCODE;
    int p1 = op[1] % 24 - 2;
    if (op[1] >= 232 && isValueOpcode(opcode)) p1 = kBigP1[op[1] - 232];
    int p2 = op[2] < 160 ? op[2] % (nOp + 4) - 2 : (op[2] - 160) % 24 - 2;
    int addr = velmoVmAddOp(p, opcode, p1, p2);
    setP3(p, addr, opcode, op[3], &aSlot[i]);
    if (isJumpOpcode(opcode) && p2 >= 0 && p2 <= i) mayLoop = true;
    char zLine[32];
    snprintf(zLine, sizeof zLine, "%4d %-12s ", i, velmoVmOpcodeName(opcode));
    weight += instructionWeight(zLine, strlen(zLine));
  }

  RowState rows;
  rows.db = &db;
  if (options & 0x08) rows.stopAt = data[1];
  if (options & 0x40) rows.nested = data[3] & 1;
  velmo_row_callback xCallback = (options & 0x04) ? nullptr : rowCallback;
  char* zErr = nullptr;
  int rc;
  s->budget = Budget{&db, 0, true, heapInUse()};
  if (options & 0x02) {
    rc = velmoVmExplain(p, xCallback, &rows, &zErr);
  } else {
    // Formatting the trace costs more than most runs: a program that cannot loop, and whose
    // instructions stay within the budget, runs without it.
    if (mayLoop || weight > kBudget || (options & 0x80)) velmoVmSetTrace(p, s->pTrace);
    rc = velmoVmExec(p, xCallback, &rows, &zErr, nullptr, nullptr);
    fflush(s->pTrace);
  }
  if (s->verbose) {
    fprintf(stderr, "  %d instructions, %d rows, code %d %s\n", static_cast<int>(s->budget.nInstr),
            rows.nRow, rc, zErr ? zErr : "");
  }
  velmoMemFree(zErr);
  velmoVmDelete(p);
  db.flags &= ~VELMO_StopRequest;

  // No allocation may fail: the budget keeps the heap small, and a failure would mark the
  // whole process (every later run and transaction would fail at once).
  if (velmo_malloc_failed != 0) abort();
  // The run ends with every cursor closed, whatever became of it.
  if (db.pMainBtree->cursorList != nullptr) abort();
  if (db.pTempBtree != nullptr && db.pTempBtree->cursorList != nullptr) abort();
  settleOuter(db.pMainBtree, options & 0x20);
  if (db.pTempBtree != nullptr) settleOuter(db.pTempBtree, options & 0x20);
  (void)velmoBtClose(db.pMainBtree);
  if (db.pTempBtree != nullptr) (void)velmoBtClose(db.pTempBtree);
  velmoHashReset(&db.tableByName);
  velmoHashReset(&db.indexByName);
  velmoHashReset(&db.tblDrop);
  velmoHashReset(&db.idxDrop);
  velmoHashReset(&db.functionByName);
  return 0;
}
