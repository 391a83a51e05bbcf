// The published SFrame vectors: every header form both ways and, for the two suites offered, the
// derivation and the sealing. Frames here carry the metadata before the header in the additional
// data, so where a vector has metadata its ciphertext is recomputed in that order from the
// vector's key and nonce; where it has none the bytes must match exactly.
#include "common/vectors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "crypto/crypto.h"
#include "sframe/cipher.h"
#include "sframe/header.h"
#include "sframe/kdf.h"

namespace zerv::sframe {
namespace {

using testing::hex;

#define ZERV_LOAD_SFRAME_VECTORS(var)                                                             \
  const auto var##_file =                                                                         \
      ::zerv::testing::vector_dir("ZERV_SFRAME_VECTORS", "sframe") / "rfc9605-test-vectors.json"; \
  ZERV_REQUIRE_VECTOR_FILE(var##_file);                                                           \
  const nlohmann::json var = ::zerv::testing::load_json(var##_file)

std::optional<Suite> offered(uint16_t suite_id) {
  for (uint8_t code : {0, 1}) {
    const Suite s = *suite_from_code(code);
    if (suite_params(s).id == suite_id) return s;
  }
  return std::nullopt;
}

TEST(SframeVectors, HeadersEncodeAndDecode) {
  ZERV_LOAD_SFRAME_VECTORS(all);
  const auto& cases = all.at("header");
  ASSERT_FALSE(cases.empty());
  for (size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    const uint64_t kid = c.at("kid").get<uint64_t>(), ctr = c.at("ctr").get<uint64_t>();
    const Bytes encoded = hex(c.at("encoded"));
    const EncodedHeader mine = encode_header(kid, ctr);
    EXPECT_EQ(to_hex(mine.view()), to_hex(encoded)) << "case " << n;

    // Decoding reads exactly the header even with a body behind it.
    Bytes framed = encoded;
    framed.insert(framed.end(), {0xaa, 0xbb});
    const auto decoded = decode_header(framed);
    ASSERT_TRUE(decoded) << "case " << n;
    EXPECT_EQ(decoded->kid, kid) << "case " << n;
    EXPECT_EQ(decoded->ctr, ctr) << "case " << n;
    EXPECT_EQ(decoded->size, encoded.size()) << "case " << n;
    EXPECT_TRUE(decoded->canonical) << "case " << n;
    // One byte short of the announced header is refused.
    EXPECT_FALSE(decode_header(ByteView(encoded).first(encoded.size() - 1))) << "case " << n;
  }
}

TEST(SframeVectors, DerivationNonceAndCiphertext) {
  ZERV_LOAD_SFRAME_VECTORS(all);
  size_t checked = 0;
  for (const auto& c : all.at("sframe")) {
    const auto suite = offered(c.at("cipher_suite").get<uint16_t>());
    if (!suite) continue;
    ++checked;
    const SuiteParams& p = suite_params(*suite);
    const uint64_t kid = c.at("kid").get<uint64_t>(), ctr = c.at("ctr").get<uint64_t>();
    const std::string name = "suite " + std::to_string(p.id);
    const Bytes base_key = hex(c.at("base_key"));

    EXPECT_EQ(to_hex(crypto::hkdf_extract(p.hash, {}, base_key)),
              c.at("sframe_secret").get<std::string>())
        << name;
    const KeyMaterial km = derive_key_material(base_key, kid, *suite);
    EXPECT_EQ(to_hex(km.key), c.at("sframe_key").get<std::string>()) << name;
    EXPECT_EQ(to_hex(km.salt), c.at("sframe_salt").get<std::string>()) << name;
    const auto nonce = frame_nonce(km.salt, ctr);
    EXPECT_EQ(to_hex(nonce), c.at("nonce").get<std::string>()) << name;

    const Bytes metadata = hex(c.at("metadata")), pt = hex(c.at("pt")), ct = hex(c.at("ct"));
    const EncodedHeader header = encode_header(kid, ctr);
    ASSERT_TRUE(std::equal(header.view().begin(), header.view().end(), ct.begin())) << name;
    // The vector's own sealing (header, then metadata) reproduces with this AEAD.
    const Bytes rfc_body = *crypto::aead_seal(p.aead, km.key, nonce, hex(c.at("aad")), pt);
    EXPECT_EQ(to_hex(rfc_body), to_hex(ByteView(ct).subspan(header.size))) << name;

    Bytes expected;
    if (metadata.empty()) {
      expected = ct;
    } else {
      Bytes aad = metadata;
      aad.insert(aad.end(), header.view().begin(), header.view().end());
      expected = to_bytes(header.view());
      const Bytes body = *crypto::aead_seal(p.aead, km.key, nonce, aad, pt);
      expected.insert(expected.end(), body.begin(), body.end());
    }
    FrameKey sealer(kid, *suite, km, FrameKey::Direction::kSeal);
    const Bytes frame = *sealer.seal(ctr, pt, metadata);
    EXPECT_EQ(to_hex(frame), to_hex(expected)) << name;

    FrameKey opener(kid, *suite, km, FrameKey::Direction::kOpen);
    const auto opened = opener.open(*decode_header(frame), frame, metadata);
    ASSERT_TRUE(opened) << name;
    EXPECT_EQ(to_hex(*opened), to_hex(pt)) << name;
  }
  EXPECT_EQ(checked, 2u) << "both offered suites have vectors";
}

}  // namespace
}  // namespace zerv::sframe
