// Header forms beyond the published vectors: which readings are the canonical (shortest) form.
#include "sframe/header.h"

#include <gtest/gtest.h>

#include "common/vectors.h"

namespace zerv::sframe {
namespace {

TEST(SframeHeader, OnlyTheShortestFormIsCanonical) {
  struct Case {
    const char* bytes;
    uint64_t kid, ctr;
    bool canonical;
  } cases[] = {
      {"00", 0, 0, true},
      {"75", 7, 5, true},
      {"08 05", 0, 5, false},     // counter below 8 written out
      {"09 00 08", 0, 8, false},  // counter with a leading zero byte
      {"80 07", 7, 0, false},     // KID below 8 written out
      {"81 08", 8, 1, true},
      {"90 00 08", 8, 0, false},  // KID with a leading zero byte
      {"ff 0102030405060708 0102030405060708", 0x0102030405060708, 0x0102030405060708, true},
      {"ff 0002030405060708 0102030405060708", 0x0002030405060708, 0x0102030405060708, false},
  };
  for (const Case& c : cases) {
    const Bytes in = testing::unhex(c.bytes);
    const auto h = decode_header(in);
    ASSERT_TRUE(h) << c.bytes;
    EXPECT_EQ(h->kid, c.kid) << c.bytes;
    EXPECT_EQ(h->ctr, c.ctr) << c.bytes;
    EXPECT_EQ(h->size, in.size()) << c.bytes;
    EXPECT_EQ(h->canonical, c.canonical) << c.bytes;
    EXPECT_EQ(encode_header(c.kid, c.ctr).view().size() == in.size(), c.canonical) << c.bytes;
  }
}

}  // namespace
}  // namespace zerv::sframe
