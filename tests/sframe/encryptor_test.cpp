// Counters: each key's counter is one for the whole process, so no counter value is ever sealed
// twice under one key, whichever encryptors draw from it and whenever they live.
#include "sframe/encryptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "sframe/header.h"
#include "sframe/kdf.h"
#include "sframe/key_counter.h"
#include "sframe/session.h"

namespace zerv::sframe {
namespace {

constexpr Suite kSuite = Suite::kAes128GcmSha256;
const Bytes kPayload = {1, 2, 3};

uint64_t ctr_of(const Bytes& frame) { return decode_header(frame)->ctr; }
uint64_t kid_of(const Bytes& frame) { return decode_header(frame)->kid; }

// Every test uses base keys of its own, since counters outlive encryptors.
SecretBytes fresh_base_key() { return crypto::random_secret(kBaseKeySize); }

TEST(SframeKid, CarriesTheWholeSenderId) {
  EXPECT_EQ(build_kid(0x12, 0x10005), 0x120005u);
  EXPECT_EQ(build_kid(0x10012, 5), 0x100120005u);
  EXPECT_EQ(build_kid(0xFFFFFFFF, 0xFFFFFFFFFFFF1234), 0xFFFFFFFF1234u);
  EXPECT_EQ(build_kid(7, 3), build_kid(7, 3 + 65536));  // epochs agree in their low 16 bits
  EXPECT_EQ(sender_of(0x120005), 0x12u);
  EXPECT_EQ(sender_of(build_kid(0x10012, 5)), 0x10012u);
}

TEST(SframeKdf, KeysDependOnKidAndSuite) {
  const SecretBytes base = fresh_base_key();
  const KeyMaterial a = derive_key_material(base, 0x10005, kSuite);
  const KeyMaterial b = derive_key_material(base, 0x20005, kSuite);
  const KeyMaterial c = derive_key_material(base, 0x10005, Suite::kAes256GcmSha512);
  EXPECT_EQ(a.key.size(), 16u);
  EXPECT_EQ(c.key.size(), 32u);
  EXPECT_NE(a.key, b.key);
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.salt, c.salt);
  EXPECT_NE(Bytes(a.key.begin(), a.key.end()), Bytes(c.key.begin(), c.key.begin() + 16));
}

// Stands in for the MLS member: records what it was asked and fails on request.
struct FakeExporter {
  bool fails = false;
  mutable Bytes label, context;
  mutable size_t length = 0;
  Result<SecretBytes> export_raw(ByteView l, ByteView c, size_t n) const {
    label = to_bytes(l);
    context = to_bytes(c);
    length = n;
    if (fails) return fail("mls engine: export_raw: no group");
    return SecretBytes(n, 7);
  }
};

TEST(SframeKdf, BaseKeyIsExportedForTheEpoch) {
  FakeExporter member;
  const auto key = derive_base_key(member, {}, 0x0102030405060708);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), kBaseKeySize);
  EXPECT_TRUE(member.label.empty());  // an empty label is exported as such
  EXPECT_EQ(member.context, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(member.length, kBaseKeySize);

  member.fails = true;
  const auto failed = derive_base_key(member, as_bytes("video"), 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SframeErrorKind::kMlsExport);
  EXPECT_EQ(failed.error().message, "MLS export failed: mls engine: export_raw: no group");
  EXPECT_EQ(member.label, to_bytes(as_bytes("video")));
}

// Senders 65,536 apart used to share a KID, hence key, salt and counters from 0: their first
// frames had one nonce under one key.
TEST(SframeEncryptor, SendersApartBy65536HaveTheirOwnKeys) {
  const SecretBytes base = fresh_base_key();
  auto low = SframeEncryptor::create(base, 9, 7, kSuite);
  auto high = SframeEncryptor::create(base, 9, 7 + 65536, kSuite);
  EXPECT_NE(low->kid(), high->kid());
  EXPECT_NE(derive_key_material(base, low->kid(), kSuite).key,
            derive_key_material(base, high->kid(), kSuite).key);
  const Bytes a = *low->encrypt(kPayload, {});
  const Bytes b = *high->encrypt(kPayload, {});
  EXPECT_EQ(ctr_of(a), 0u);
  EXPECT_EQ(ctr_of(b), 0u);
  EXPECT_NE(a, b);

  SframeSession receiver(base, 9, kSuite);
  EXPECT_EQ(receiver.decrypt(a, {})->sender_id, 7u);
  EXPECT_EQ(receiver.decrypt(b, {})->sender_id, 65543u);
}

// A re-created encryptor (after its session was freed and made again) used to start at 0 under
// the same key.
TEST(SframeEncryptor, ReCreatedEncryptorContinuesTheCounter) {
  const SecretBytes base = fresh_base_key();
  {
    auto first = SframeEncryptor::create(base, 4, 1, kSuite);
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(ctr_of(*first->encrypt(kPayload, {})), i);
  }
  auto again = SframeEncryptor::create(base, 4, 1, kSuite);
  EXPECT_EQ(ctr_of(*again->encrypt(kPayload, {})), 3u);
  // Side by side, two encryptors of one key never hand out one counter twice.
  auto twin = SframeEncryptor::create(base, 4, 1, kSuite);
  EXPECT_EQ(ctr_of(*twin->encrypt(kPayload, {})), 4u);
  EXPECT_EQ(ctr_of(*again->encrypt(kPayload, {})), 5u);
  // Another sender, another epoch or another suite is another key with its own counter.
  EXPECT_EQ(ctr_of(*SframeEncryptor::create(base, 4, 2, kSuite)->encrypt(kPayload, {})), 0u);
  EXPECT_EQ(ctr_of(*SframeEncryptor::create(base, 5, 1, kSuite)->encrypt(kPayload, {})), 0u);
  EXPECT_EQ(
      ctr_of(*SframeEncryptor::create(base, 4, 1, Suite::kAes256GcmSha512)->encrypt(kPayload, {})),
      0u);
}

TEST(SframeEncryptor, ConcurrentEncryptionsNeverRepeatACounter) {
  const SecretBytes base = fresh_base_key();
  auto shared = SframeEncryptor::create(base, 1, 1, kSuite);
  auto other = SframeEncryptor::create(base, 1, 1, kSuite);  // same key, separate object
  constexpr int kThreads = 4, kFrames = 500;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto& enc = t % 2 == 0 ? shared : other;
      for (int i = 0; i < kFrames; ++i) seen[t].push_back(ctr_of(*enc->encrypt(kPayload, {})));
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kFrames});
  EXPECT_EQ(*all.rbegin(), uint64_t{kThreads * kFrames - 1});
}

TEST(SframeEncryptor, LastCounterIsUsedThenTheKeyIsExhausted) {
  const SecretBytes base = fresh_base_key();
  auto enc = SframeEncryptor::create(base, 0x10005, 0x12, kSuite);
  counter_for(derive_key_material(base, enc->kid(), kSuite))
      ->skip_to(std::numeric_limits<uint64_t>::max() - 1);
  SframeSession receiver(base, 0x10005, kSuite);
  for (uint64_t expected :
       {std::numeric_limits<uint64_t>::max() - 1, std::numeric_limits<uint64_t>::max()}) {
    const auto frame = enc->encrypt(kPayload, {});
    ASSERT_TRUE(frame);
    EXPECT_EQ(ctr_of(*frame), expected);
    EXPECT_EQ(kid_of(*frame), 0x120005u);
    EXPECT_TRUE(receiver.decrypt(*frame, {}));
  }
  for (int i = 0; i < 2; ++i) {
    const auto refused = enc->encrypt(kPayload, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SframeErrorKind::kCounterExhausted);
    EXPECT_EQ(refused.error().message, "counter exhausted for KID 0x120005: rotate the epoch");
  }
  // A new encryptor of the same key is exhausted too.
  EXPECT_FALSE(SframeEncryptor::create(base, 0x10005, 0x12, kSuite)->encrypt(kPayload, {}));
}

}  // namespace
}  // namespace zerv::sframe
