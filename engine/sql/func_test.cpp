/*
 * Runs the built-in functions through real SQL on a fresh connection, so the lookup by name and
 * argument count is tested together with the routines. Most tests are tables of cases: the
 * fixture's Value turns a query's outcome, be it a value, an error message or a wrong row count,
 * into one string to compare. Queries with several rows use RunSql directly. Expected rows join
 * their columns with "|" and show a null as NULL.
 */
#include "func.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql_testing.h"
#include "velmo_testing.h"

namespace {

using sql_testing::FillTable;
using sql_testing::RunSql;
using velmo_testing::TempDir;

class FuncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = velmo_connect(dir_.File("f.db").c_str(), 0, nullptr);
    ASSERT_NE(db_, nullptr);
  }
  // Runs before the members are destroyed, so the connection closes while dir_ still exists.
  void TearDown() override { velmo_disconnect(db_); }

  // The single value of a one-row, one-column query; the message when it fails.
  std::string Value(const std::string& sql) {
    sql_testing::Result r = RunSql(db_, sql);
    if (r.rc != 0) return "error: " + r.msg;
    // Keeps rows[0] from being read on an empty result; a miscount shows up as text such as "rows:
    // 0".
    if (r.rows.size() != 1) return "rows: " + std::to_string(r.rows.size());
    return r.rows[0];
  }

  TempDir dir_;
  velmo* db_ = nullptr;
};

TEST_F(FuncTest, PlainFunctionCases) {
  struct Case {
    const char* zExpr;
    const char* zValue;
  };
  // For substr with -7 and 4 on five bytes, the start becomes -2, which cuts the length to 2 and
  // moves the start to 0, giving "he". Start 9 lies past the end, so the length clips to 0.
  const Case cases[] = {
      {"substr('hello', 2, 3)", "ell"},
      {"substr('hello', 0, 2)", "he"},
      {"substr('hello', -3, 2)", "ll"},
      {"substr('hello', -7, 4)", "he"},
      {"substr('hello', 4, 10)", "lo"},
      {"substr('hello', 9, 2)", ""},
      {"substr('hello', NULL, 2)", "he"},
      {"substr('hello', 2, NULL)", ""},
      {"substr(NULL, 1, 2)", "NULL"},
      {"abs('-5')", "5"},
      {"abs('-x')", "-x"},
      {"abs(7)", "7"},
      {"abs(' -5')", " -5"},
      {"abs(NULL)", "NULL"},
      {"round(2.567, 2)", "2.57"},
      {"round(1, 40)", "1.000000000000000000000000000000"},
      {"round(1, -3)", "1"},
      {"round(NULL)", "0"},
      {"round('2.5x', NULL)", "2"},
      {"upper('abc-\xc3\xa9')", "ABC-\xc3\xa9"},
      {"lower('ABC-\xc3\x89z')", "abc-\xc3\x89z"},
      {"upper(NULL)", "NULL"},
      {"length('hello')", "5"},
      {"length('')", "0"},
      {"length(NULL)", "0"},
      {"min(3, 10)", "3"},
      {"min('abc', 10)", "10"},
      {"min(1, NULL)", "NULL"},
      {"max(1, NULL)", "1"},
      {"max(NULL, NULL)", "NULL"},
      {"max(2, '2', 1)", "2"},
      {"coalesce(NULL, NULL, 'x')", "x"},
      {"coalesce(NULL, NULL)", "NULL"},
      {"'ABC' like 'a%'", "1"},
      {"'abc' like 'a_c'", "1"},
      {"'abc' not like 'b%'", "1"},
      {"'' like NULL", "1"},
      {"NULL glob ''", "1"},
      {"'ABC' glob 'a*'", "0"},
      {"'abc' glob 'a*'", "1"},
      {"last_insert_rowid()", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zExpr);
    EXPECT_EQ(Value(std::string("select ") + c.zExpr), c.zValue);
  }
}

TEST_F(FuncTest, RoundOfHugeValuesStaysInsideItsBuffer) {
  // "%.30f" of 1e300 would need more than 300 bytes.
  std::string v = Value("select round('1e300', 30)");
  // The buffer holds 99 characters and a terminator, so a longer result would mean the exponent
  // form was not chosen.
  EXPECT_LT(v.size(), 100u);
  EXPECT_EQ(v.find("error"), std::string::npos) << v;
  EXPECT_EQ(Value("select round('-1e300')"), "-1e+300");
  // The double nearest 1e90 lies just below it, hence 90 digits and not 91; 93 characters still
  // fit, so the fixed form stays.
  EXPECT_EQ(Value("select round('1e90', 2)").size(), 93u);  // 90 digits, "." and 2 decimals
}

TEST_F(FuncTest, ArityErrors) {
  struct Case {
    const char* zSql;
    const char* zMsg;
  };
  // min, max and coalesce accept any count, yet these calls fail because the exact-count entries
  // with a null routine win over the -1 entry.
  const Case cases[] = {
      {"select min()", "wrong number of arguments to function min()"},
      {"select max()", "wrong number of arguments to function max()"},
      {"select coalesce()", "wrong number of arguments to function coalesce()"},
      {"select coalesce(1)", "wrong number of arguments to function coalesce()"},
      {"select length(1, 2)", "wrong number of arguments to function length()"},
      {"select substr('a', 1)", "wrong number of arguments to function substr()"},
      {"select round(1, 2, 3)", "wrong number of arguments to function round()"},
      {"select count(1, 2)", "wrong number of arguments to function count()"},
      {"select nosuch()", "no such function: nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zSql);
    EXPECT_EQ(Value(c.zSql), std::string("error: ") + c.zMsg);
  }
  // Names are matched without regard to case; random() takes any number of arguments.
  EXPECT_EQ(Value("select LENGTH('ab')"), "2");
  EXPECT_EQ(RunSql(db_, "select random(), random(1), random(1, 2, 3)").rc, 0);
}

TEST_F(FuncTest, RandomGivesBothSigns) {
  bool negative = false;
  bool positive = false;
  // Stops once both signs were seen. If the signs are equally likely, 200 draws of one sign are
  // practically impossible.
  for (int i = 0; i < 200 && !(negative && positive); i++) {
    int v = std::stoi(Value("select random()"));
    negative |= v < 0;
    positive |= v > 0;
  }
  EXPECT_TRUE(negative && positive);
}

TEST_F(FuncTest, AggregateCases) {
  ASSERT_EQ(RunSql(db_, "create table n(x, g)").rc, 0);
  // Too long for the inline buffer of MinMaxCtx, so max in group b moves from the inline "abc" to
  // a heap copy.
  std::string longText(40, 'q');
  ASSERT_EQ(FillTable(db_, "n",
                      {{"1", "a"}, {std::nullopt, "a"}, {"2", "a"}, {"abc", "b"},
                       {longText, "b"}, {"9", "b"}, {std::nullopt, "c"}}),
            0);
  struct Case {
    const char* zSql;
    std::vector<std::string> rows;
  };
  // avg divides by all rows stepped, nulls included: (1 + 2) / 3 = 1. With no rows, sum gives 0
  // but avg sets no result. min with two arguments is the plain function, so it yields one row per
  // table row.
  const Case cases[] = {
      {"select avg(x) from n where g = 'a'", {"1"}},
      {"select sum(x), count(x), count(*) from n where g = 'a'", {"3|2|3"}},
      {"select min(x), max(x) from n where g = 'a'", {"NULL|2"}},
      {"select min(x), max(x) from n where g = 'b'", {"9|" + longText}},
      {"select g, min(x), max(x), count(x) from n group by g order by g",
       {"a|NULL|2|2", "b|9|" + longText + "|3", "c|NULL|NULL|0"}},
      {"select sum(x), avg(x), count(x), min(x) from n where g = 'none'", {"0|NULL|0|NULL"}},
      {"select min(x, 5) from n where g = 'a'", {"1", "NULL", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zSql);
    sql_testing::Result r = RunSql(db_, c.zSql);
    EXPECT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(r.rows, c.rows);
  }
}

TEST_F(FuncTest, RegisteringAgainReplacesTheRoutine) {
  // Same name and argument count as the built-in, so this definition takes its place, on this
  // test's connection only.
  ASSERT_EQ(velmo_define_function(
                db_, "length", 1,
                [](velmo_fn_context* pCtx, int, const char**) { velmo_result_int(pCtx, 42); },
                nullptr),
            0);
  EXPECT_EQ(Value("select length('x')"), "42");
}

}  // namespace
