// Secrets must not survive in memory handed back to the allocator. This program's operator delete
// (counting_allocator.cpp) lets a test look at every freed block: while a scan is armed, each one
// is searched for a list of known secrets before it is released.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include "mls/counting_allocator.h"
#include "mls/group_fixture.h"
#include "sframe/key_counter.h"

namespace {

constexpr size_t kMaxSecrets = 16;
constexpr size_t kSecretSize = 32;
std::array<std::array<uint8_t, kSecretSize>, kMaxSecrets> g_secrets{};
size_t g_secret_count = 0;
std::atomic<bool> g_scanning{false};
std::atomic<size_t> g_found{0};

void scan(const void* p, size_t n) {
  if (p == nullptr || !g_scanning.load(std::memory_order_relaxed)) return;
  const auto* bytes = static_cast<const uint8_t*>(p);
  for (size_t s = 0; s < g_secret_count; ++s) {
    if (n < kSecretSize) return;
    for (size_t i = 0; i + kSecretSize <= n; ++i) {
      if (bytes[i] == g_secrets[s][0] &&
          std::memcmp(bytes + i, g_secrets[s].data(), kSecretSize) == 0) {
        g_found.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
  }
}

}  // namespace

namespace zerv::mls {
namespace {

using namespace testing;

class FreedMemoryTest : public GroupTest {};

TEST_F(FreedMemoryTest, ProtectApplicationFreesNoSecret) {
  create(alice);
  CommitOutput out = commit(alice, adding(bob.kp), {});
  const Welcome& welcome = std::get<Welcome>(out.welcome->content);
  Result<KeyPackagePrivate> kp =
      load_key_package_private(bob.storage, welcome.secrets[0].new_member);
  ASSERT_TRUE(kp.has_value());
  Result<OpenedWelcome> opened =
      open_welcome(bob.storage, welcome, welcome.secrets[0], kp->init_private);
  ASSERT_TRUE(opened.has_value());
  join(bob, *out.welcome);

  const EpochSecrets& s = opened->secrets;
  g_secret_count = 0;
  for (const SecretBytes* secret : std::initializer_list<const SecretBytes*>{
           &kp->encryption_private, &bob.signer.private_key, &s.sender_data_secret,
           &s.exporter_secret, &s.init_secret, &s.membership_key, &s.resumption_psk,
           &s.external_secret, &s.confirmation_key}) {
    ASSERT_EQ(secret->size(), kSecretSize);
    std::memcpy(g_secrets[g_secret_count++].data(), secret->data(), kSecretSize);
  }

  zerv::mls::testing::heap::set_free_hook(scan);
  g_found = 0;
  g_scanning = true;
  Result<MLSMessage> m = bob.group->protect_application(as_bytes("hello"));
  g_scanning = false;
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(g_found.load(), 0u);
  // The scan does see what it looks for.
  g_scanning = true;
  void* probe = ::operator new(kSecretSize);
  std::memcpy(probe, g_secrets[0].data(), kSecretSize);
  ::operator delete(probe);
  g_scanning = false;
  EXPECT_EQ(g_found.load(), 1u);
  g_secret_count = 0;
  zerv::mls::testing::heap::set_free_hook(nullptr);
}

TEST(FreedMemory, SframeCounterLookupFreesNoKey) {
  // The counter table knows a key by a hash of key and salt; building the hash input must not
  // leave the key in a buffer released unwiped (a vector outgrowing its first allocation).
  sframe::KeyMaterial m{SecretBytes(kSecretSize), SecretBytes(sframe::kSaltSize)};
  for (size_t i = 0; i < kSecretSize; ++i) m.key[i] = static_cast<uint8_t>(0xC3 ^ (i * 29));
  g_secret_count = 1;
  std::memcpy(g_secrets[0].data(), m.key.data(), kSecretSize);
  zerv::mls::testing::heap::set_free_hook(scan);
  g_found = 0;
  g_scanning = true;
  auto counter = sframe::counter_for(m);
  g_scanning = false;
  zerv::mls::testing::heap::set_free_hook(nullptr);
  g_secret_count = 0;
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(g_found.load(), 0u);
}

}  // namespace
}  // namespace zerv::mls
