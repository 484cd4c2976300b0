// Verifies Serpent's key-schedule constants: phi is the golden ratio's fraction as the Serpent
// definition prints it, and the words are phi ^ i for the 132 prekey words of its schedule, the
// count that the 33 round keys of 4 words need.
#include "serpent.h"

#include "sigtest.h"
#include "tea.h"

using namespace sigtest;

namespace {

TEST(SerpentTest, PhiWordsFollowTheKeySchedule) {
  std::vector<uint32_t> w = velmoSigSerpentPhiWords();
  ASSERT_EQ(w.size(), 33u * 4);
  EXPECT_EQ(w[0], 0x9e3779b9u);
  EXPECT_EQ(w[0], (uint32_t)velmoSigGoldenFraction(32));
  for (uint32_t i = 0; i < w.size(); i++) EXPECT_EQ(w[i] ^ w[0], i);
  // The rule drops phi itself and keeps the other 131, xxHash's 0x9e3779b1 among them.
  SigCatalogue cat;
  velmoSigAdd(&cat, "x", w);
  EXPECT_EQ(cat.aEntry[0].aValue.size(), 131u);
  ExpectEntryIsTable("Serpent (key-schedule words phi xor i, unrolled)", w);
}

}  // namespace
