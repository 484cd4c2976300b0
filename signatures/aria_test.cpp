// Verifies ARIA's key-schedule constants, computed from 1/pi, against the values printed in
// RFC 5794.
#include "aria.h"

#include "sigtest.h"

namespace {

TEST(AriaTest, ConstantsMatchPublishedValues) {
  std::vector<uint32_t> ck = velmoSigAriaCk();
  EXPECT_EQ(ck, (std::vector<uint32_t>{0x517cc1b7, 0x27220a94, 0xfe13abe8, 0xfa9a6ee0, 0x6db14acc,
                                       0x9e21c820, 0xff28b1d5, 0xef5de2b0, 0xdb92371d, 0x2126e970,
                                       0x03249775, 0x04e8c90e}));
}

}  // namespace
