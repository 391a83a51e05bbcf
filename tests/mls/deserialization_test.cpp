// Variable-length vector headers from the deserialization vectors.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/vectors.h"
#include "mls/engine/codec.h"

namespace zerv::mls {
namespace {

// Reads each recorded header as a variable-length integer and expects the recorded length;
// finish() then also requires that no header bytes are left unread after the integer.
TEST(Deserialization, VectorHeaders) {
  auto file = zerv::testing::mls_vector_file("deserialization.json");
  ZERV_REQUIRE_VECTOR_FILE(file);
  auto cases = zerv::testing::load_json(file);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    Bytes header = zerv::testing::hex(c["vlbytes_header"]);
    uint64_t length = c["length"].get<uint64_t>();
    SCOPED_TRACE(to_hex(header));

    TlsReader r(header);
    EXPECT_EQ(r.varint(), length);
    EXPECT_TRUE(r.finish()) << r.error();

    // Encoding the length again must give back exactly the recorded header bytes, so reading and
    // writing agree on one form for each value.
    TlsWriter w;
    w.varint(length);
    EXPECT_EQ(w.bytes(), header);
  }
}

}  // namespace
}  // namespace zerv::mls
