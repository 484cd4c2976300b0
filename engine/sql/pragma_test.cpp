#include "pragma.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dml_test_util.h"
#include "velmo_testing.h"

namespace {

using dml_testing::DbTest;
using dml_testing::Result;
using dml_testing::Sql;
using velmo_testing::RunInChild;

class PragmaTest : public DbTest {
 protected:
  // The single value of a one-row query, or "<none>".
  std::string Value(const std::string& sql) {
    Result r = Sql(db_, sql);
    EXPECT_EQ(r.rc, 0) << sql << ": " << r.msg;
    return r.rows.size() == 1 && r.rows[0].size() == 1 ? r.rows[0][0] : "<none>";
  }
  void WriteText(const std::string& name, const std::string& text) {
    // Binary mode writes the bytes unchanged, which matters for the NUL bytes and bare newlines
    // some tests put in.
    FILE* f = fopen(dir_.File(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
};

TEST(PragmaTruthTest, NumbersWordsAndEverythingElse) {
  // The smallest int is spelled -2147483647 - 1 because 2147483648 alone does not fit an int. "-"
  // and "-x" have no digit after the sign, so they are not numbers and give 0.
  static const struct {
    const char* z;
    int truth;
  } aCase[] = {{"", 0},
               {"0", 0},
               {"1", 1},
               {"2", 2},
               {"-3", -3},
               {"yes", 1},
               {"ON", 1},
               {"True", 1},
               {"off", 0},
               {"no", 0},
               {"maybe", 0},
               {"99999999999999", 2147483647},
               {"-99999999999999", -2147483647 - 1},
               {"12abc", 12},
               {"-", 0},
               {"-x", 0}};
  for (const auto& c : aCase) {
    SCOPED_TRACE(c.z);
    EXPECT_EQ(velmoPragmaTruth(c.z), c.truth);
  }
  EXPECT_EQ(velmoPragmaTruth(nullptr), 0);
}

TEST_F(PragmaTest, CacheSizeAndSynchronousOfTheConnection) {
  EXPECT_EQ(Value("pragma cache_size"), "2000");
  EXPECT_EQ(Value("pragma synchronous"), "1");
  // The minus sign of the value is dropped, since the sign of cacheSize stands for the synchronous
  // setting: -500 stores 500.
  Exec("pragma cache_size = -500");
  EXPECT_EQ(db_->cacheSize, 500);
  EXPECT_EQ(Value("pragma cache_size"), "500");
  Exec("pragma synchronous = off");
  // Turning synchronous off negates the size, and the later size of 300 is stored as -300 because
  // the sign carries over.
  EXPECT_EQ(db_->cacheSize, -500);
  EXPECT_EQ(Value("pragma synchronous"), "0");
  // The quoted name has to reach the same branch as the bare one.
  Exec("pragma 'cache_size' = 300");
  EXPECT_EQ(db_->cacheSize, -300);
  // Values that are not numbers leave the size alone; they never fail the statement.
  Exec("pragma cache_size = lots; pragma cache_size = 'x'; pragma cache_size = 0");
  EXPECT_EQ(db_->cacheSize, -300);
  Exec("pragma cache_size = 99999999999999999999");
  // The value saturates at 2147483647 and then takes the negative sign still in force.
  EXPECT_EQ(db_->cacheSize, -2147483647);
  Exec("pragma synchronous = on; pragma cache_size = 2000");
  EXPECT_EQ(db_->cacheSize, 2000);
  // Unknown names are accepted with and without a value; Exec would report a failure.
  Exec("pragma no_such_pragma = 5; pragma no_such_pragma");
}

TEST_F(PragmaTest, DefaultsAreStoredInTheFile) {
  Exec("create table t(a)");
  // Nothing has been stored yet, so the reading program falls back on 2000 and counts synchronous
  // as on.
  EXPECT_EQ(Value("pragma default_cache_size"), "2000");
  EXPECT_EQ(Value("pragma default_synchronous"), "1");
  // The stored 0 turns into 2000 before it is negated, so the file holds -2000: the size still
  // reads 2000 while synchronous reads 0.
  Exec("pragma default_synchronous = 0");
  EXPECT_EQ(Value("pragma default_cache_size"), "2000");
  EXPECT_EQ(Value("pragma default_synchronous"), "0");
  EXPECT_LT(db_->cacheSize, 0);
  // Replaces the magnitude and keeps the sign, which leaves -700 in the file.
  Exec("pragma default_cache_size = 700");
  EXPECT_EQ(Value("pragma default_cache_size"), "700");
  EXPECT_EQ(Value("pragma default_synchronous"), "0");
  // After reopening, the connection's own cacheSize must have been loaded from the stored value,
  // sign included.
  Reopen();
  EXPECT_EQ(db_->cacheSize, -700);
  EXPECT_EQ(Value("pragma default_cache_size"), "700");
  EXPECT_EQ(Value("pragma default_synchronous"), "0");
  EXPECT_EQ(Value("pragma cache_size"), "700");
  EXPECT_EQ(Value("pragma synchronous"), "0");
  Exec("pragma default_synchronous = yes");
  Reopen();
  EXPECT_EQ(db_->cacheSize, 700);
  // The sign written with the value is ignored, so 90 is stored and synchronous stays on as set
  // before.
  Exec("pragma default_cache_size = -90");
  EXPECT_EQ(Value("pragma default_cache_size"), "90");
  EXPECT_EQ(Value("pragma default_synchronous"), "1");
  EXPECT_EQ(Check(), "ok");
}

TEST_F(PragmaTest, FlagsSetAndClear) {
  static const struct {
    const char* zName;
    uint32_t flag;
  } aCase[] = {
      {"vm_trace", VELMO_TraceOn},
      {"full_column_names", VELMO_LongColumnNames},
      {"result_set_details", VELMO_ResultSetInfo},
      {"count_changes", VELMO_ReportChanges},
      {"empty_result_callbacks", VELMO_EmptyResultCallback},
  };
  for (const auto& c : aCase) {
    SCOPED_TRACE(c.zName);
    std::string name = c.zName;
    if (c.flag != VELMO_TraceOn) {  // a trace would go to standard output
      // 2 checks that a number other than 1 also sets the flag, and "maybe" that an unknown word
      // clears it.
      Exec("pragma " + name + " = 2");
      EXPECT_TRUE(db_->flags & c.flag);
      Exec("pragma " + name + " = maybe");
      EXPECT_FALSE(db_->flags & c.flag);
      Exec("pragma " + name + " = on");
      EXPECT_TRUE(db_->flags & c.flag);
    }
    Exec("pragma " + name);  // no value: off
    EXPECT_FALSE(db_->flags & c.flag);
  }
}

// The traces write to standard output, so they run in a child whose output goes to a file.
TEST_F(PragmaTest, TracesGoToStandardOutput) {
  std::string out = dir_.File("out.txt");
  std::string dbPath = path();
  // The parent lets go of the database before the child opens it, and opens it again once the
  // output has been read.
  Close();
  RunInChild([&] {
    ASSERT_NE(freopen(out.c_str(), "w", stdout), nullptr);
    velmo* db = velmo_connect(dbPath.c_str(), 0, nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(Sql(db, "pragma vm_trace = on; select 1; pragma vm_trace = off; select 2").rc, 0);
    EXPECT_EQ(Sql(db, "pragma parser_trace = yes; select 3; pragma parser_trace = no").rc, 0);
    EXPECT_EQ(Sql(db, "select 4").rc, 0);
    velmo_disconnect(db);
    // Pushes buffered output into the file, which the parent reads as soon as the child is done.
    fflush(stdout);
  });
  std::vector<uint8_t> bytes = velmo_testing::ReadFileBytes(out);
  std::string text(bytes.begin(), bytes.end());
  // The instruction trace covers "select 1" only, the parser trace "select 3" only.
  EXPECT_NE(text.find("Integer         1    0 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("Integer         2"), std::string::npos) << text;
  // Finding one match and then none after it shows that exactly one SELECT was traced.
  size_t first = text.find("parser: Input SELECT");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("parser: Input SELECT", first + 1), std::string::npos) << text;
  Open();
}

TEST_F(PragmaTest, SchemaReports) {
  Exec(
      "create table t(a integer primary key, b varchar(10) not null, c not null on conflict "
      "ignore default 5, d default 'x y');"
      "create index ib on t(c, b); create unique index iu on t(d) on conflict replace;"
      "create table plain(x); create view v as select a, d from t");
  // The notnull field shows the conflict code, 9 for a plain NOT NULL and 4 for ON CONFLICT
  // IGNORE. Column c has no declared type and is reported as "text".
  Result r = Sql(db_, "pragma table_info(t)");
  EXPECT_EQ(dml_testing::Text(r),
            "0|a|integer|0|NULL;1|b|varchar(10)|9|NULL;2|c|text|4|5;3|d|text|0|x y");
  EXPECT_EQ(r.names, (std::vector<std::string>{"cid", "name", "type", "notnull", "dflt_value"}));
  // A view's columns carry no type, default or NOT NULL, so a reads as text although it is an
  // integer key in t.
  EXPECT_EQ(Rows("pragma table_info(v)"), "0|a|text|0|NULL;1|d|text|0|NULL");
  EXPECT_EQ(Rows("pragma table_info(nosuch)"), "");
  r = Sql(db_, "pragma index_info(ib)");
  // The index is on (c, b), so the table positions come out as 2 and then 1.
  EXPECT_EQ(dml_testing::Text(r), "0|2|c;1|1|b");
  EXPECT_EQ(r.names, (std::vector<std::string>{"seqno", "cid", "name"}));
  r = Sql(db_, "pragma index_list(t)");
  EXPECT_EQ(dml_testing::Text(r), "0|ib|0;1|iu|1");
  EXPECT_EQ(r.names, (std::vector<std::string>{"seq", "name", "unique"}));
  // A table without an index must give no column names either, as they are emitted along with the
  // first index.
  r = Sql(db_, "pragma index_list(plain)");
  EXPECT_EQ(r.rows.size(), 0u);
  EXPECT_EQ(r.names.size(), 0u);
  EXPECT_EQ(Rows("pragma index_info(nosuch)"), "");
}

TEST_F(PragmaTest, IntegrityCheckFindsDamage) {
  Exec("create table t(a, b); create index ia on t(a)");
  // One transaction around the 200 inserts avoids a commit for each row.
  Exec("begin");
  for (int i = 0; i < 200; i++) {
    Exec("insert into t values(" + std::to_string(i) + ", 'some text to fill pages')");
  }
  Exec("commit");
  Result r = Sql(db_, "pragma integrity_check");
  EXPECT_EQ(dml_testing::Text(r), "ok");
  ASSERT_EQ(r.names.size(), 1u);
  EXPECT_EQ(r.names[0], "integrity_check");
  Close();
  // Overwrite the free-space and cell area of a page in the middle of the file.
  std::vector<uint8_t> bytes = velmo_testing::ReadFileBytes(path());
  ASSERT_GT(bytes.size(), 6u * 1024);
  // Fills bytes 5140 to 5339 of the file; the size test above guarantees that they exist.
  for (int i = 0; i < 200; i++) bytes[5 * 1024 + 20 + i] = 0x7f;
  velmo_testing::WriteFileBytes(path(), bytes);
  Open();
  r = Sql(db_, "pragma integrity_check");
  // The damage may already make the statement fail, which is accepted as well; what must not
  // happen is a successful check that says "ok".
  if (r.rc == VELMO_OK) {
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_NE(r.rows[0][0], "ok");
  }
}

TEST_F(PragmaTest, CopyEscapesNullMarkersAndDelimiters) {
  Exec("create table t(a, b, c)");
  // The lines cover in turn a plain row, a NULL marker, escaped characters, a newline inside a
  // field, a missing field read as NULL, a surplus field that is dropped, and the end marker,
  // after which row 7 must not be loaded.
  WriteText("tab.txt",
            "1\tplain\tx\n"
            "2\t\\N\ty\n"
            "3\tescaped \\t tab and \\\\ backslash\tz\n"
            "4\tjoined\\\nline\tw\n"
            "5\tshort\n"
            "6\ta\tb\textra\n"
            "\\.\n"
            "7\tafter the end\tq\n");
  Exec("copy t from '" + dir_.File("tab.txt") + "'");
  EXPECT_EQ(Rows("select a, b, c from t"),
            "1|plain|x;2|NULL|y;3|escaped t tab and \\ backslash|z;4|joined\nline|w;"
            "5|short|NULL;6|a|b");
  Exec("delete from t");
  WriteText("bar.txt", "1|a\\|b|c\n\\N|\\N|z\n");
  Exec("copy t from '" + dir_.File("bar.txt") + "' using delimiters '|'");
  // The escaped bar stays in the field, so the first row is 1, "a|b" and c, although the joined
  // text looks like four fields.
  EXPECT_EQ(Rows("select a, b, c from t"), "1|a|b|c;NULL|NULL|z");
  EXPECT_EQ(Check(), "ok");
}

TEST_F(PragmaTest, CopyChecksConstraintsAndCounts) {
  Exec("create table t(k integer primary key, a unique, b not null default 'd')");
  WriteText("rows.txt", "1\tx\tp\n2\tx\tq\n3\ty\t\\N\n");
  Result r = Sql(db_, "copy t from '" + dir_.File("rows.txt") + "'");
  // Row 2 repeats the unique value x. The whole COPY fails and takes row 1 with it, hence the
  // count of 0.
  EXPECT_RC(VELMO_CONSTRAINT_FAILED, r.rc);
  EXPECT_EQ(Rows("select count(*) from t"), "0");
  Exec("pragma count_changes = on");
  r = Sql(db_, "copy or ignore t from '" + dir_.File("rows.txt") + "'");
  // Row 2 breaks the unique column and row 3 puts NULL into b, so OR IGNORE skips both and counts
  // one row.
  EXPECT_EQ(dml_testing::Text(r), "1");
  ASSERT_EQ(r.names.size(), 1u);
  EXPECT_EQ(r.names[0], "rows inserted");
  r = Sql(db_, "copy or replace t from '" + dir_.File("rows.txt") + "'");
  // Three rows are written but two remain: row 2 replaces row 1 through the shared x, and the NULL
  // in row 3 becomes the default d.
  EXPECT_EQ(dml_testing::Text(r), "3");
  EXPECT_EQ(Rows("select * from t"), "2|x|q;3|y|d");
  WriteText("badkey.txt", "abc\tz\tz\n");
  // "abc" cannot serve as the integer key, which stops the load.
  EXPECT_RC(VELMO_TYPE_MISMATCH, Sql(db_, "copy t from '" + dir_.File("badkey.txt") + "'").rc);
  EXPECT_EQ(Check(), "ok");
}

TEST_F(PragmaTest, CopyFailuresKeepCommittedRows) {
  Exec("create table t(a, b); insert into t values(1, 2)");
  Result r = Sql(db_, "copy t from '" + dir_.File("missing.txt") + "'");
  EXPECT_RC(VELMO_LOGIC, r.rc);
  EXPECT_EQ(r.msg, "unable to open file: " + dir_.File("missing.txt"));
  EXPECT_EQ(Rows("select * from t"), "1|2");
  // Not text: NUL bytes and bytes of every value; the rows read are whole rows.
  std::string binary;
  for (int i = 0; i < 4096; i++) binary += static_cast<char>((i * 37 + i / 7) & 0xff);
  WriteText("binary.bin", binary);
  r = Sql(db_, "copy t from '" + dir_.File("binary.bin") + "'");
  // Where such bytes split into lines and fields is not fixed by the test, so success and an
  // oversized row are both accepted; the row committed earlier must survive.
  EXPECT_TRUE(r.rc == VELMO_OK || r.rc == VELMO_ROW_TOO_BIG) << r.rc << " " << r.msg;
  EXPECT_EQ(Rows("select * from t where a = 1"), "1|2");
  // A line far longer than any buffer: one row, or "too much data" for more than a megabyte.
  WriteText("long.txt", "7\t" + std::string(300000, 'x') + "\n");
  Exec("copy t from '" + dir_.File("long.txt") + "'");
  EXPECT_EQ(Rows("select length(b) from t where a = 7"), "300000");
  WriteText("huge.txt", "8\t" + std::string(1100000, 'y') + "\n");
  r = Sql(db_, "copy t from '" + dir_.File("huge.txt") + "'");
  EXPECT_RC(VELMO_ROW_TOO_BIG, r.rc);
  EXPECT_EQ(Rows("select count(*) from t where a = 8"), "0");
  // Inside BEGIN the failed COPY undoes only its own rows.
  Exec("begin; insert into t values(9, 9)");
  WriteText("two.txt", "10\t10\n11\t" + std::string(1100000, 'z') + "\n");
  // The first line is a good row, but the second exceeds the limit, and the failure has to undo
  // both while the 9 inserted before the COPY stays.
  EXPECT_RC(VELMO_ROW_TOO_BIG, Sql(db_, "copy t from '" + dir_.File("two.txt") + "'").rc);
  Exec("commit");
  EXPECT_EQ(Rows("select b from t where a = 9"), "9");
  EXPECT_EQ(Rows("select count(*) from t where a = 10"), "0");
  EXPECT_EQ(Check(), "ok");
}

TEST_F(PragmaTest, CopyFromStandardInput) {
  Exec("create table t(a, b)");
  WriteText("in.txt", "1\tone\n2\t\\N\n\\.\n");
  std::string file = dir_.File("in.txt");
  std::string dbPath = path();
  Close();
  RunInChild([&] {
    ASSERT_NE(freopen(file.c_str(), "r", stdin), nullptr);
    velmo* db = velmo_connect(dbPath.c_str(), 0, nullptr);
    ASSERT_NE(db, nullptr);
    // Written in capitals to check that the name is matched in any case.
    Result r = Sql(db, "copy t from 'STDIN'");
    EXPECT_EQ(r.rc, 0) << r.msg;
    EXPECT_EQ(dml_testing::Rows(db, "select * from t"), "1|one;2|NULL");
    velmo_disconnect(db);
  });
  // Reading the rows again in the parent shows that the child's COPY was committed to the file.
  Open();
  EXPECT_EQ(Rows("select * from t"), "1|one;2|NULL");
}

TEST_F(PragmaTest, CopyErrorsAndVacuum) {
  Exec("create view v as select 1");
  // The target table is checked at compile time, so these errors appear even though no file called
  // x is needed.
  EXPECT_EQ(Sql(db_, "copy nosuch from 'x'").msg, "no such table: nosuch");
  EXPECT_EQ(Sql(db_, "copy v from 'x'").msg, "view v may not be modified");
  EXPECT_EQ(Sql(db_, "copy velmo_master from 'x'").msg, "table velmo_master may not be modified");
  Result r = Sql(db_, "vacuum; vacuum t; vacuum nosuch");
  EXPECT_RC(VELMO_OK, r.rc);
  EXPECT_TRUE(r.rows.empty());
}

}  // namespace
