#include "mls/engine/storage.h"

#include <gtest/gtest.h>

namespace zerv::mls {
namespace {

Bytes b(std::string_view s) { return to_bytes(as_bytes(s)); }

TEST(Storage, PutGetReplaceErase) {
  Storage s;
  EXPECT_FALSE(s.get(b("k")).has_value());
  s.put(b("k"), b("v1"));
  s.put(b("k"), b("v2"));
  ASSERT_TRUE(s.get(b("k")).has_value());
  EXPECT_EQ(to_bytes(*s.get(b("k"))), b("v2"));
  EXPECT_EQ(s.size(), 1u);
  EXPECT_TRUE(s.erase(b("k")));
  EXPECT_FALSE(s.erase(b("k")));
  EXPECT_FALSE(s.contains(b("k")));
}

TEST(Storage, ListAndFillRoundTrip) {
  Storage a;
  a.put(b("x"), b("1"));
  a.put(Bytes{}, Bytes{});  // empty key and value are entries like any other
  a.put(Bytes{0, 0xFF}, b("3"));
  Storage c;
  c.put(b("x"), b("stale"));
  c.fill(a.list());
  EXPECT_EQ(c.list(), a.list());
  // A later pair with the same key wins.
  c.fill({{b("x"), to_secret(b("first"))}, {b("x"), to_secret(b("second"))}});
  EXPECT_EQ(to_bytes(*c.get(b("x"))), b("second"));
}

TEST(Storage, KeysOfDifferentKindsNeverCollide) {
  // "ab" + id "c" must differ from "a" + id "bc".
  EXPECT_NE(Storage::key("ab", b("c")), Storage::key("a", b("bc")));
}

}  // namespace
}  // namespace zerv::mls
