// Randomized INSERT, UPDATE, DELETE and REPLACE statements with every conflict clause, in and
// out of BEGIN ... COMMIT/ROLLBACK blocks, checked after every statement against the model of
// dml_model.h: the rows, the contents of both indices (through queries that the planner answers
// from them) and PRAGMA integrity_check. VELMO_TEST_SEED and VELMO_TEST_OPS make longer runs.
#include "dml_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dml_test_util.h"
#include "velmo_testing.h"

namespace {

using dml_testing::DbTest;
using dml_testing::Result;
using dml_testing::Sql;
using velmo_testing::EnvInt;

// Puts rows in one fixed order so that two lists can be compared as sets. The order is that of
// text, not numbers: "2|0;10|1" becomes "10|1;2|0", which is enough because both sides go through
// here.
std::string Sorted(std::string text) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Without the empty check, "" would count as one empty row. The last part sets start to size +
  // 1, which ends the loop.
  while (!text.empty() && start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) out += (i ? ";" : "") + parts[i];
  return out;
}

// Adds the comparison with the model to the fixture's open database.
class DmlModelTest : public DbTest {
 protected:
  // Compares the table and its indices with the model; returns false after the first mismatch.
  bool Matches(const dml_model::State& state, const std::string& context) {
    std::string want = dml_model::Text(state);
    std::string got = Rows("select k, a, b, c from t");
    EXPECT_EQ(got, want) << context;
    // EXPECT_EQ records the mismatch but goes on, so the early return keeps one wrong row from
    // being reported again by each index query.
    if (got != want) return false;
    // The generator draws a from 0 to 5, so these queries reach every non-null value. Rows whose a
    // is NULL are compared only by the full listing above.
    for (int a = 0; a < 6; a++) {
      std::string wantKeys;
      for (const auto& [k, r] : state) {
        if (r.a && *r.a == a) wantKeys += (wantKeys.empty() ? "" : ";") + std::to_string(k);
      }
      std::string gotKeys = Rows("select k from t where a = " + std::to_string(a));
      EXPECT_EQ(gotKeys, wantKeys) << context << " (index on a, a = " << a << ")";
      if (gotKeys != wantKeys) return false;
    }
    // The generator writes p, q or r, and d is the column default that REPLACE puts in place of
    // NULL.
    for (char b : std::string("pqrd")) {
      std::string wantKeys;
      for (const auto& [k, r] : state) {
        if (r.b == std::string(1, b)) {
          wantKeys += (wantKeys.empty() ? "" : ";") + std::to_string(k) + "|" + std::to_string(r.c);
        }
      }
      std::string gotKeys = Rows(std::string("select k, c from t where b = '") + b + "'");
      // The model lists rows by k, while a walk of the index on (b, c) may give them in another
      // order, so both sides are sorted.
      EXPECT_EQ(Sorted(gotKeys), Sorted(wantKeys))
          << context << " (index on b, c; b = " << b << ")";
      if (Sorted(gotKeys) != Sorted(wantKeys)) return false;
    }
    std::string check = Check();
    EXPECT_EQ(check, "ok") << context;
    return check == "ok";
  }
};

TEST_F(DmlModelTest, RandomStatementsMatchTheModel) {
  const int64_t seed0 = EnvInt("VELMO_TEST_SEED", 1);
  const int64_t nOps = EnvInt("VELMO_TEST_OPS", 250);
  static const int aUnique[] = {dml_model::kDefault, dml_model::kIgnore, dml_model::kReplace,
                                dml_model::kFail,    dml_model::kAbort,  dml_model::kRollback};
  for (int round = 0; round < 3; round++) {
    uint32_t seed = static_cast<uint32_t>(seed0 + round);
    // With the default seed of 1 the three rounds take entries 1, 2 and 3: IGNORE, REPLACE and
    // FAIL. Other seeds reach the rest.
    int uniqueAction = aUnique[seed % std::size(aUnique)];
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + dml_model::Schema(uniqueAction));
    // Results are ignored here: the first round has no table to drop, and there may be no
    // transaction to roll back.
    Sql(db_, "rollback");
    Sql(db_, "drop table t");
    Exec(dml_model::Schema(uniqueAction));
    dml_model::Generator gen(seed);
    dml_model::Model model(uniqueAction);
    for (int64_t op = 0; op < nOps; op++) {
      dml_model::Stmt s = gen.Next(true);
      std::string sql = s.Sql();
      int want = model.Apply(s);
      Result r = Sql(db_, sql);
      std::string context = "op " + std::to_string(op) + ": " + sql;
      ASSERT_EQ(r.rc, want) << context << ": " << r.msg;
      // Rows alone would not show a transaction left open or closed wrongly, for example after a
      // conflict settled by ROLLBACK, so the engine's flag is compared too.
      ASSERT_EQ((db_->flags & VELMO_TransOpen) != 0, model.inTxn) << context;
      ASSERT_EQ(db_->defaultConflict, model.defaultConflict) << context;
      if (!Matches(model.state, context)) return;
    }
    // The last statements may have left a block open. Committing on both sides keeps its rows, so
    // the reopened file must equal the model's current state.
    Sql(db_, "commit");
    Reopen();
    dml_model::Stmt commit{};
    commit.kind = dml_model::Stmt::kCommit;
    model.Apply(commit);
    if (!Matches(model.state, "after reopening")) return;
  }
}

}  // namespace
