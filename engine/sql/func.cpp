#include "func.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "main.h"
#include "os.h"
#include "util.h"

// Every routine receives its arguments as texts (NULL as a null pointer) and sets its result
// through the velmo_result_ calls. Argument counts are guaranteed by the lookup that chose the
// definition; the few routines that index fixed arguments assert them.

namespace {

// ---------------------------------------------------------------------------------------------
// Plain functions

// min(x1, ..., xn): the least argument, the earlier one on ties; NULL is least.
void MinFunc(velmo_fn_context* pCtx, int argc, const char** argv) {
  if (argc == 0) return;
  const char* zBest = argv[0];
  for (int i = 1; i < argc && zBest != nullptr; i++) {
    if (velmoValueCmp(argv[i], zBest) < 0) zBest = argv[i];
  }
  velmo_result_text(pCtx, zBest, -1);
}

// max(x1, ..., xn): the greatest argument, the earlier one on ties.
void MaxFunc(velmo_fn_context* pCtx, int argc, const char** argv) {
  if (argc == 0) return;
  const char* zBest = argv[0];
  for (int i = 1; i < argc; i++) {
    if (velmoValueCmp(argv[i], zBest) > 0) zBest = argv[i];
  }
  velmo_result_text(pCtx, zBest, -1);
}

void LengthFunc(velmo_fn_context* pCtx, int argc, const char** argv) {
  VELMO_ASSERT(argc == 1);
  velmo_result_int(pCtx, argv[0] != nullptr ? static_cast<int>(strlen(argv[0])) : 0);
}

// atoi without its undefined overflow: digits past 32 bits wrap. A NULL argument counts as 0.
int LeadingInt(const char* z) {
  if (z == nullptr) return 0;
  while (*z == ' ' || (*z >= '\t' && *z <= '\r')) z++;
  bool neg = false;
  if (*z == '-' || *z == '+') neg = *z++ == '-';
  uint32_t v = 0;
  while (*z >= '0' && *z <= '9') v = v * 10u + static_cast<uint32_t>(*z++ - '0');
  return static_cast<int>(neg ? 0u - v : v);
}

// substr(x, start, len): bytes from position start (1-based; 0 and 1 both mean the first byte;
// negative counts from the end) for len bytes, clipped to the text.
void SubstrFunc(velmo_fn_context* pCtx, int argc, const char** argv) {
  VELMO_ASSERT(argc == 3);
  const char* z = argv[0];
  if (z == nullptr) return;
  int64_t len = static_cast<int64_t>(strlen(z));
  int64_t p = LeadingInt(argv[1]);
  int64_t n = LeadingInt(argv[2]);
  if (p < 0) {
    p += len;
    if (p < 0) {
      n += p;
      p = 0;
    }
  } else if (p > 0) {
    p--;
  }
  if (p + n > len) n = len - p;
  if (n < 0) n = 0;
  if (p > len) p = len;
  velmo_result_text(pCtx, z + p, static_cast<int>(n));
}

// abs(x): drops the "-" of a text that starts with "-" and a digit; any other text stays.
void AbsFunc(velmo_fn_context* pCtx, int argc, const char** argv) {
  VELMO_ASSERT(argc == 1);
  const char* z = argv[0];
  if (z != nullptr && z[0] == '-' && z[1] >= '0' && z[1] <= '9') z++;
  velmo_result_text(pCtx, z, -1);
}

// round(x) / round(x, d): "%.*f" with d clamped to 0..30. A value whose text would not fit in
// the 100-byte buffer is given in "%.*e" form with the same number of digits instead.
void RoundFunc(velmo_fn_context* pCtx, int argc, const char** argv) {
  VELMO_ASSERT(argc == 1 || argc == 2);
  int digits = argc == 2 ? LeadingInt(argv[1]) : 0;
  if (digits < 0) digits = 0;
  if (digits > 30) digits = 30;
  double r = argv[0] != nullptr ? atof(argv[0]) : 0.0;
  char zBuf[100];
  int n = snprintf(zBuf, sizeof(zBuf), "%.*f", digits, r);
  if (n < 0 || n >= static_cast<int>(sizeof(zBuf))) {
    snprintf(zBuf, sizeof(zBuf), "%.*e", digits, r);
  }
  velmo_result_text(pCtx, zBuf, -1);
}

// upper(x) and lower(x) change ASCII letters only.
void ChangeCase(velmo_fn_context* pCtx, int argc, const char** argv, bool toUpper) {
  if (argc < 1 || argv[0] == nullptr) return;
  char* z = velmo_result_text(pCtx, argv[0], -1);
  if (z == nullptr) return;
  for (; *z != 0; z++) {
    if (toUpper && *z >= 'a' && *z <= 'z') *z = static_cast<char>(*z - 'a' + 'A');
    if (!toUpper && *z >= 'A' && *z <= 'Z') *z = static_cast<char>(*z - 'A' + 'a');
  }
}

void UpperFunc(velmo_fn_context* pCtx, int argc, const char** argv) {
  ChangeCase(pCtx, argc, argv, true);
}

void LowerFunc(velmo_fn_context* pCtx, int argc, const char** argv) {
  ChangeCase(pCtx, argc, argv, false);
}

void CoalesceFunc(velmo_fn_context* pCtx, int argc, const char** argv) {
  for (int i = 0; i < argc; i++) {
    if (argv[i] != nullptr) {
      velmo_result_text(pCtx, argv[i], -1);
      return;
    }
  }
}

void RandomFunc(velmo_fn_context* pCtx, int /*argc*/, const char** /*argv*/) {
  velmo_result_int(pCtx, velmoRandInt());
}

// like(pattern, text) and glob(pattern, text); NULL counts as the empty text.
void LikeFunc(velmo_fn_context* pCtx, int argc, const char** argv) {
  VELMO_ASSERT(argc == 2);
  const char* zPattern = argv[0] != nullptr ? argv[0] : "";
  const char* zText = argv[1] != nullptr ? argv[1] : "";
  velmo_result_int(pCtx, velmoLikeMatch(zPattern, zText) ? 1 : 0);
}

void GlobFunc(velmo_fn_context* pCtx, int argc, const char** argv) {
  VELMO_ASSERT(argc == 2);
  const char* zPattern = argv[0] != nullptr ? argv[0] : "";
  const char* zText = argv[1] != nullptr ? argv[1] : "";
  velmo_result_int(pCtx, velmoGlobMatch(zPattern, zText) ? 1 : 0);
}

void LastInsertRowidFunc(velmo_fn_context* pCtx, int /*argc*/, const char** /*argv*/) {
  velmo* db = static_cast<velmo*>(velmo_fn_user_data(pCtx));
  velmo_result_int(pCtx, velmo_last_rowid(db));
}

// ---------------------------------------------------------------------------------------------
// Aggregates

// The kept value of min() and max(), 32 bytes in all: the text in zBuf when it fits, else in a
// heap copy.
struct MinMaxCtx {
  char* z;  // the kept text; null for none or NULL
  char zBuf[32 - sizeof(char*)];
};
static_assert(sizeof(MinMaxCtx) == 32);

void MinMaxKeep(MinMaxCtx* p, const char* zValue) {
  if (p->z != nullptr && p->z != p->zBuf) velmoMemFree(p->z);
  p->z = nullptr;
  if (zValue == nullptr) return;
  size_t n = strlen(zValue);
  if (n < sizeof(p->zBuf)) {
    memcpy(p->zBuf, zValue, n + 1);
    p->z = p->zBuf;
  } else {
    p->z = velmoDupString(zValue);
  }
}

void MinMaxStep(velmo_fn_context* pCtx, const char* zValue, int sign) {
  MinMaxCtx* p = static_cast<MinMaxCtx*>(velmo_agg_context(pCtx, sizeof(MinMaxCtx)));
  if (p == nullptr) return;
  if (velmo_agg_step_count(pCtx) == 1 || velmoValueCmp(zValue, p->z) * sign > 0) {
    MinMaxKeep(p, zValue);
  }
}

void MinStep(velmo_fn_context* pCtx, int argc, const char** argv) {
  if (argc >= 1) MinMaxStep(pCtx, argv[0], -1);
}

void MaxStep(velmo_fn_context* pCtx, int argc, const char** argv) {
  if (argc >= 1) MinMaxStep(pCtx, argv[0], 1);
}

void MinMaxFinal(velmo_fn_context* pCtx) {
  MinMaxCtx* p = static_cast<MinMaxCtx*>(velmo_agg_context(pCtx, sizeof(MinMaxCtx)));
  if (p == nullptr) return;
  velmo_result_text(pCtx, p->z, -1);
  MinMaxKeep(p, nullptr);
}

void SumStep(velmo_fn_context* pCtx, int argc, const char** argv) {
  double* pSum = static_cast<double*>(velmo_agg_context(pCtx, sizeof(double)));
  if (pSum == nullptr || argc < 1) return;
  if (argv[0] != nullptr) *pSum += atof(argv[0]);
}

void SumFinal(velmo_fn_context* pCtx) {
  double* pSum = static_cast<double*>(velmo_agg_context(pCtx, sizeof(double)));
  velmo_result_real(pCtx, pSum != nullptr ? *pSum : 0.0);
}

void AvgFinal(velmo_fn_context* pCtx) {
  double* pSum = static_cast<double*>(velmo_agg_context(pCtx, sizeof(double)));
  int n = velmo_agg_step_count(pCtx);
  if (pSum != nullptr && n > 0) velmo_result_real(pCtx, *pSum / n);
}

void CountStep(velmo_fn_context* pCtx, int argc, const char** argv) {
  int32_t* pCount = static_cast<int32_t*>(velmo_agg_context(pCtx, sizeof(int32_t)));
  if (pCount == nullptr) return;
  if (argc == 0 || argv[0] != nullptr) (*pCount)++;
}

void CountFinal(velmo_fn_context* pCtx) {
  int32_t* pCount = static_cast<int32_t*>(velmo_agg_context(pCtx, sizeof(int32_t)));
  velmo_result_int(pCtx, pCount != nullptr ? *pCount : 0);
}

struct PlainEntry {
  const char* zName;
  int nArg;
  void (*xFunc)(velmo_fn_context*, int, const char**);
};

constexpr PlainEntry kPlain[] = {
    {"min", -1, MinFunc},       {"min", 0, nullptr},        {"max", -1, MaxFunc},
    {"max", 0, nullptr},        {"length", 1, LengthFunc},  {"substr", 3, SubstrFunc},
    {"abs", 1, AbsFunc},        {"round", 1, RoundFunc},    {"round", 2, RoundFunc},
    {"upper", 1, UpperFunc},    {"lower", 1, LowerFunc},    {"coalesce", -1, CoalesceFunc},
    {"coalesce", 0, nullptr},   {"coalesce", 1, nullptr},   {"random", -1, RandomFunc},
    {"like", 2, LikeFunc},      {"glob", 2, GlobFunc},
};

struct AggEntry {
  const char* zName;
  int nArg;
  void (*xStep)(velmo_fn_context*, int, const char**);
  void (*xFinal)(velmo_fn_context*);
};

constexpr AggEntry kAgg[] = {
    {"min", 1, MinStep, MinMaxFinal}, {"max", 1, MaxStep, MinMaxFinal},
    {"sum", 1, SumStep, SumFinal},    {"avg", 1, SumStep, AvgFinal},
    {"count", 0, CountStep, CountFinal}, {"count", 1, CountStep, CountFinal},
};

}  // namespace

void velmoRegisterBuiltins(velmo* db) {
  // A registration that runs out of memory leaves that function out; velmo_malloc_failed makes
  // the connection's open fail.
  for (const PlainEntry& e : kPlain) (void)velmo_define_function(db, e.zName, e.nArg, e.xFunc, nullptr);
  (void)velmo_define_function(db, "last_insert_rowid", 0, LastInsertRowidFunc, db);
  for (const AggEntry& e : kAgg) {
    (void)velmo_define_aggregate(db, e.zName, e.nArg, e.xStep, e.xFinal, nullptr);
  }
}
