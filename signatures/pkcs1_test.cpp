// Verifies the DigestInfo prefixes encoded from the hash OIDs against the byte strings printed
// in RFC 8017.
#include "pkcs1.h"

#include "sigtest.h"

using namespace sigtest;

namespace {

TEST(Pkcs1Test, PrefixesMatchPublishedEncodings) {
  std::vector<std::vector<uint8_t>> p = velmoSigDigestInfoPrefixes();
  ASSERT_EQ(p.size(), 8u);
  EXPECT_EQ(Hex(p[0]), "3020300c06082a864886f70d020505000410");
  EXPECT_EQ(Hex(p[1]), "3021300906052b0e03021a05000414");
  EXPECT_EQ(Hex(p[2]), "302d300d06096086480165030402040500041c");
  EXPECT_EQ(Hex(p[3]), "3031300d060960864801650304020105000420");
  EXPECT_EQ(Hex(p[4]), "3041300d060960864801650304020205000430");
  EXPECT_EQ(Hex(p[5]), "3051300d060960864801650304020305000440");
  EXPECT_EQ(Hex(p[6]), "302d300d06096086480165030402050500041c");
  EXPECT_EQ(Hex(p[7]), "3031300d060960864801650304020605000420");
}

}  // namespace
