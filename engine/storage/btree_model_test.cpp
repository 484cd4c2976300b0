// Randomized B-tree operations checked against std::map models: inserts, replacements,
// deletes (single, ascending runs, inner entries), seeks and full walks, inside transactions
// that commit, roll back or roll back a checkpoint. Every tree is compared with its model after
// every transaction and the integrity check must be silent after every commit.
// VELMO_TEST_SEED and VELMO_TEST_OPS make it long.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "btree.h"
#include "btree_int.h"
#include "util.h"
#include "velmo_testing.h"

namespace {

using velmo_testing::EnvInt;
using velmo_testing::TempDir;
using Model = std::map<std::string, std::string>;

// Equality of two byte strings, described by length and first difference on failure.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at byte " << i;
}

std::string CursorKey(BtCursor* pCur) {
  int n = 0;
  EXPECT_RC(VELMO_OK, velmoBtKeySize(pCur, &n));
  std::string key(n, '\0');
  EXPECT_EQ(n, velmoBtReadKey(pCur, 0, n, key.data()));
  return key;
}

std::string CursorData(BtCursor* pCur) {
  int n = 0;
  EXPECT_RC(VELMO_OK, velmoBtDataSize(pCur, &n));
  std::string data(n, '\0');
  if (n > 0) {
    EXPECT_EQ(n, velmoBtReadData(pCur, 0, n, data.data()));
  }
  return data;
}

// Number of levels from the first entry's page up to the root.
int TreeDepth(BtCursor* pCur) {
  int empty = 0;
  EXPECT_RC(VELMO_OK, velmoBtFirst(pCur, &empty));
  int depth = 0;
  for (MemPage* p = pCur->pPage; p != nullptr; p = p->pParent) depth++;
  return depth;
}

class BtreeModel {
 public:
  BtreeModel(const std::string& path, uint32_t seed) : path_(path), rng_(seed) {}
  ~BtreeModel() {
    if (bt_ != nullptr) (void)velmoBtClose(bt_);
  }

  void Open() { ASSERT_RC(VELMO_OK, velmoBtOpen(path_.c_str(), 50, &bt_)); }
  void Reopen() {
    (void)velmoBtClose(bt_);
    bt_ = nullptr;
    Open();
  }

  void CreateTrees(int nTree) {
    ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
    roots_.push_back(2);
    for (int i = 1; i < nTree; i++) {
      Pgno root = 0;
      ASSERT_RC(VELMO_OK, velmoBtNewTable(bt_, &root));
      roots_.push_back(root);
    }
    ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
    models_.assign(nTree, Model());
    committed_ = models_;
  }

  // Keys and data: mostly small, sometimes past one cell, rarely several overflow pages.
  std::string RandomBytes(int nMax, int nMin) {
    int n;
    int r = Uniform(100);
    if (r < 70)
      n = nMin + Uniform(40);
    else if (r < 95)
      n = nMin + Uniform(400);
    else
      n = nMin + Uniform(nMax - nMin + 1);
    if (n > nMax) n = nMax;
    std::string s(n, '\0');
    // A small alphabet makes shared prefixes (and so long comparisons) common.
    for (char& c : s) c = static_cast<char>(Uniform(4) == 0 ? Uniform(256) : 'a' + Uniform(3));
    return s;
  }
  std::string RandomKey() { return RandomBytes(5000, 1); }
  std::string RandomData() { return RandomBytes(20000, 0); }

  int Uniform(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  // A key present in the model, or a fresh random one when the model is empty.
  std::string ExistingKey(const Model& m) {
    if (m.empty()) return RandomKey();
    auto it = m.begin();
    std::advance(it, Uniform(static_cast<int>(m.size())));
    return it->first;
  }

  BtCursor* OpenWriteCursor(int t) {
    BtCursor* pCur = nullptr;
    EXPECT_RC(VELMO_OK, velmoBtOpenCursor(bt_, roots_[t], 1, &pCur));
    return pCur;
  }

  void Insert(int t, const std::string& key, const std::string& data) {
    BtCursor* pCur = OpenWriteCursor(t);
    ASSERT_NE(pCur, nullptr);
    ASSERT_RC(VELMO_OK, velmoBtInsert(pCur, key.data(), static_cast<int>(key.size()), data.data(),
                                      static_cast<int>(data.size())));
    // The cursor ends on the inserted entry.
    EXPECT_TRUE(SameBytes(CursorKey(pCur), key));
    EXPECT_TRUE(SameBytes(CursorData(pCur), data));
    models_[t][key] = data;
    (void)velmoBtCloseCursor(pCur);
  }

  // Seeks an existing key, deletes it, and checks that the next advance lands on its successor.
  void DeleteOne(int t) {
    Model& m = models_[t];
    if (m.empty()) return;
    std::string key = ExistingKey(m);
    BtCursor* pCur = OpenWriteCursor(t);
    ASSERT_NE(pCur, nullptr);
    int res = 1;
    ASSERT_RC(VELMO_OK, velmoBtSeek(pCur, key.data(), static_cast<int>(key.size()), &res));
    ASSERT_EQ(res, 0);
    ASSERT_RC(VELMO_OK, velmoBtDelete(pCur));
    auto next = m.upper_bound(key);
    int end = 0;
    ASSERT_RC(VELMO_OK, velmoBtNext(pCur, &end));
    if (next == m.end()) {
      EXPECT_EQ(end, 1) << "entry after the last one";
    } else {
      ASSERT_EQ(end, 0);
      EXPECT_TRUE(SameBytes(CursorKey(pCur), next->first));
    }
    m.erase(key);
    (void)velmoBtCloseCursor(pCur);
  }

  // Deletes a run of entries in ascending order with delete-then-next, from the first entry or
  // from a random one.
  void DeleteRun(int t, int nMax) {
    Model& m = models_[t];
    if (m.empty()) return;
    BtCursor* pCur = OpenWriteCursor(t);
    ASSERT_NE(pCur, nullptr);
    auto it = m.begin();
    if (Uniform(2) == 0) {
      int empty = 1;
      ASSERT_RC(VELMO_OK, velmoBtFirst(pCur, &empty));
      ASSERT_EQ(empty, 0);
    } else {
      it = m.find(ExistingKey(m));
      int res = 1;
      ASSERT_RC(VELMO_OK,
                velmoBtSeek(pCur, it->first.data(), static_cast<int>(it->first.size()), &res));
      ASSERT_EQ(res, 0);
    }
    int n = 1 + Uniform(nMax);
    for (int i = 0; i < n && it != m.end(); i++) {
      ASSERT_TRUE(SameBytes(CursorKey(pCur), it->first));
      ASSERT_RC(VELMO_OK, velmoBtDelete(pCur));
      it = m.erase(it);
      int end = 0;
      ASSERT_RC(VELMO_OK, velmoBtNext(pCur, &end));
      ASSERT_EQ(end, it == m.end() ? 1 : 0);
    }
    (void)velmoBtCloseCursor(pCur);
  }

  // Seeks a run of keys with one cursor, each checked against the model: where the cursor rests
  // after one seek is where the next one starts, so keys in order, keys near the last one and keys
  // anywhere else all start from a positioned cursor.
  void SeekCheck(int t) {
    Model& m = models_[t];
    BtCursor* pCur = OpenWriteCursor(t);
    ASSERT_NE(pCur, nullptr);
    std::string key;
    for (int run = 1 + Uniform(8); run > 0; run--) {
      int how = Uniform(3);
      auto after = m.upper_bound(key);
      if (how == 0 && !key.empty() && after != m.end()) {
        key = after->first;  // the next key in order
      } else if (how == 1 || m.empty()) {
        key = RandomKey();
      } else {
        key = ExistingKey(m);
      }
      SeekOne(m, pCur, key);
    }
    (void)velmoBtCloseCursor(pCur);
  }

  void SeekOne(Model& m, BtCursor* pCur, const std::string& key) {
    int res = 0;
    ASSERT_RC(VELMO_OK, velmoBtSeek(pCur, key.data(), static_cast<int>(key.size()), &res));
    if (m.count(key)) {
      EXPECT_EQ(res, 0);
      EXPECT_TRUE(SameBytes(CursorKey(pCur), key));
      EXPECT_TRUE(SameBytes(CursorData(pCur), m[key]));
    } else if (m.empty()) {
      EXPECT_LT(res, 0);
    } else {
      // The cursor rests on a neighbour: the greatest key below or the least key above.
      std::string got = CursorKey(pCur);
      auto above = m.upper_bound(key);
      if (res < 0) {
        ASSERT_NE(above, m.begin());
        EXPECT_TRUE(SameBytes(got, std::prev(above)->first));
      } else {
        ASSERT_NE(above, m.end());
        EXPECT_TRUE(SameBytes(got, above->first));
      }
      int c = 0;
      ASSERT_RC(VELMO_OK, velmoBtCompareKey(pCur, key.data(), static_cast<int>(key.size()), 0, &c));
      EXPECT_EQ(c < 0, res < 0);
    }
  }

  void RandomOp() {
    int t = Uniform(static_cast<int>(roots_.size()));
    Model& m = models_[t];
    int r = Uniform(100);
    // Grow a tree to a few hundred entries, then shrink it to nothing, over and over, so trees
    // go several levels deep and come back to one page.
    if (growing_[t] ? r < 80 : r < 20) {
      std::string key = (Uniform(5) == 0 && !m.empty()) ? ExistingKey(m) : RandomKey();
      Insert(t, key, RandomData());
    } else if (growing_[t] ? r < 85 : r < 45) {
      DeleteRun(t, growing_[t] ? 5 : 40);
    } else if (growing_[t] ? r < 90 : r < 55) {
      SeekCheck(t);
    } else {
      DeleteOne(t);
    }
    if (m.size() > 250) growing_[t] = false;
    if (m.empty()) growing_[t] = true;
  }

  void CompareTree(int t) {
    const Model& m = models_[t];
    BtCursor* pCur = nullptr;
    ASSERT_RC(VELMO_OK, velmoBtOpenCursor(bt_, roots_[t], 0, &pCur));
    int empty = 1;
    ASSERT_RC(VELMO_OK, velmoBtFirst(pCur, &empty));
    ASSERT_EQ(empty != 0, m.empty());
    int end = empty;
    for (auto it = m.begin(); it != m.end(); ++it) {
      ASSERT_EQ(end, 0) << "tree ends early, missing " << it->first.size() << "-byte key";
      ASSERT_TRUE(SameBytes(CursorKey(pCur), it->first));
      ASSERT_TRUE(SameBytes(CursorData(pCur), it->second));
      ASSERT_RC(VELMO_OK, velmoBtNext(pCur, &end));
    }
    EXPECT_EQ(end, 1) << "tree holds more entries than its model";
    if (!m.empty()) {
      ASSERT_RC(VELMO_OK, velmoBtLast(pCur, &empty));
      EXPECT_TRUE(SameBytes(CursorKey(pCur), m.rbegin()->first));
    }
    int depth = m.empty() ? 1 : TreeDepth(pCur);
    maxDepth_ = std::max(maxDepth_, depth);
    if (maxDepth_ >= 3 && depth == 1) shrankToOne_ = true;
    (void)velmoBtCloseCursor(pCur);
  }

  void CheckIntegrity() {
    char* zReport = nullptr;
    ASSERT_RC(VELMO_OK,
              velmoBtCheckIntegrity(bt_, roots_.data(), static_cast<int>(roots_.size()), &zReport));
    EXPECT_EQ(zReport, nullptr) << zReport;
    velmoMemFree(zReport);
  }

  void Transaction(int nOps) {
    ASSERT_RC(VELMO_OK, velmoBtBeginWrite(bt_));
    int ending = Uniform(10);  // 0..5 commit, 6..7 roll back, 8..9 roll back a checkpoint
    int ckptAt = ending >= 8 ? Uniform(nOps + 1) : -1;
    std::vector<Model> atCheckpoint;
    for (int i = 0; i < nOps && !::testing::Test::HasFatalFailure(); i++) {
      if (i == ckptAt) {
        ASSERT_RC(VELMO_OK, velmoBtBeginCheckpoint(bt_));
        atCheckpoint = models_;
      }
      RandomOp();
    }
    if (ending >= 8 && ckptAt >= 0 && !atCheckpoint.empty()) {
      ASSERT_RC(VELMO_OK, velmoBtRollbackCheckpoint(bt_));
      models_ = atCheckpoint;
    }
    if (ending >= 6 && ending <= 7) {
      ASSERT_RC(VELMO_OK, velmoBtRollback(bt_));
      models_ = committed_;
    } else {
      ASSERT_RC(VELMO_OK, velmoBtCommit(bt_));
      committed_ = models_;
    }
    for (int t = 0; t < static_cast<int>(roots_.size()); t++) {
      SCOPED_TRACE("tree " + std::to_string(t));
      CompareTree(t);
    }
    if (ending < 6 || ending >= 8) CheckIntegrity();
  }

  int maxDepth_ = 0;
  bool shrankToOne_ = false;

 private:
  std::string path_;
  std::mt19937 rng_;
  Btree* bt_ = nullptr;
  std::vector<Pgno> roots_;
  std::vector<Model> models_;
  std::vector<Model> committed_;
  bool growing_[8] = {true, true, true, true, true, true, true, true};
};

TEST(BtreeModelTest, RandomTransactionsMatchModel) {
  uint32_t seed = static_cast<uint32_t>(EnvInt("VELMO_TEST_SEED", 1));
  int64_t nOps = EnvInt("VELMO_TEST_OPS", 4000);
  TempDir dir;
  BtreeModel model(dir.File("model.db"), seed);
  model.Open();
  model.CreateTrees(3);
  int64_t done = 0;
  for (int txn = 0; done < nOps && !HasFailure(); txn++) {
    SCOPED_TRACE("transaction " + std::to_string(txn) + " seed " + std::to_string(seed));
    int n = 1 + model.Uniform(60);
    model.Transaction(n);
    done += n;
    if (txn % 7 == 6) model.Reopen();
  }
  EXPECT_GE(model.maxDepth_, 3) << "trees never grew three levels deep";
  EXPECT_TRUE(model.shrankToOne_) << "a deep tree never shrank back to one page";
}

}  // namespace
