// Damaged Welcomes and key packages at the entry points that take them: each is refused with its
// text and the receiving member's group is left as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "common/c_api.h"
#include "reliability/group_keys.h"
#include "zerv_stack.h"

namespace zerv::testing {
namespace {

Bytes truncated(Bytes b) {
  b.resize(b.size() / 2);
  return b;
}

Bytes with_trailing_byte(Bytes b) {
  b.push_back(0);
  return b;
}

// A key package as an MLSMessage: protocol version 1, wire format 5 (mls_key_package), the body.
Bytes wrapped(const Bytes& key_package) {
  Bytes out(4 + key_package.size());
  out[1] = 0x01;
  out[3] = 0x05;
  std::copy(key_package.begin(), key_package.end(), out.begin() + 4);
  return out;
}

TEST(BadInput, DamagedWelcomesAndKeyPackagesLeaveTheGroupAlone) {
  const uint32_t inviter = new_member("inviter");
  const uint32_t joiner = new_member("joiner");
  const Bytes kp = key_package(joiner);
  const InviteFull r = split_invite_full(take(zerv_mls_invite_full(inviter, kp.data(), kp.size())));
  ASSERT_TRUE(zerv_mls_clear_pending_commit(inviter)) << last_error();

  // Signed by its owner, but valid for all of time.
  const Bytes forever = [] {
    mls::Storage storage;
    mls::KeyPackageOptions options;
    options.lifetime = mls::Lifetime{0, UINT64_MAX};
    Result<mls::KeyPackage> kp = mls::build_key_package(
        storage, mls::Signer::generate(), mls::Credential::basic(to_bytes(as_bytes("forever"))),
        mls::system_clock_now(), options);
    return kp ? mls::encode_one(*kp) : Bytes{};
  }();

  using Call = std::function<bool(const Bytes&)>;
  const Call accept = [&](const Bytes& b) {
    return zerv_mls_accept_welcome(joiner, b.data(), b.size());
  };
  const Call invite = [&](const Bytes& b) {
    return !take(zerv_mls_invite(inviter, b.data(), b.size())).empty();
  };
  const Call invite_full = [&](const Bytes& b) {
    return !take(zerv_mls_invite_full(inviter, b.data(), b.size())).empty();
  };
  struct Case {
    const char* name;
    const Call& call;
    uint32_t member;  // whose group must stay as it was
    Bytes input;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"truncated Welcome", accept, joiner, truncated(r.welcome), "mls engine: welcome parse: "},
      {"Welcome with a trailing byte", accept, joiner, with_trailing_byte(r.welcome),
       "mls engine: welcome parse: "},
      {"truncated key package, invite", invite, inviter, truncated(kp), "kp parse: "},
      {"key package with a trailing byte, invite", invite, inviter, with_trailing_byte(kp),
       "kp parse: "},
      {"truncated key package, invite_full", invite_full, inviter, truncated(kp), "kp parse: "},
      {"a Welcome given as key package", invite_full, inviter, r.welcome, "kp parse: "},
      {"truncated wrapped key package", invite, inviter, truncated(wrapped(kp)), "kp parse: "},
      {"wrapped key package with a trailing byte", invite_full, inviter,
       with_trailing_byte(wrapped(kp)), "kp parse: "},
      {"a key package valid for all of time", invite, inviter, forever,
       "kp validate: leaf node lifetime of 18446744073709551615 s is longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t epoch = zerv_mls_epoch(c.member);
    const std::vector<Bytes> keys = epoch_keys(c.member);
    EXPECT_FALSE(c.call(c.input));
    EXPECT_EQ(last_error().rfind(c.error_prefix, 0), 0u) << last_error();
    EXPECT_EQ(zerv_mls_epoch(c.member), epoch);
    EXPECT_EQ(epoch_keys(c.member), keys);
  }
  // The genuine key package and its Welcome still work afterwards.
  const Bytes welcome = take(zerv_mls_invite(inviter, kp.data(), kp.size()));
  ASSERT_FALSE(welcome.empty()) << last_error();
  ASSERT_TRUE(accept(welcome)) << last_error();
  EXPECT_EQ(epoch_keys(joiner), epoch_keys(inviter));
  destroy_all({inviter, joiner});
}

// Key packages travel bare or wrapped in an MLSMessage; an invite takes either.
TEST(BadInput, AWrappedKeyPackageIsTakenAsABareOne) {
  const uint32_t inviter = new_member("inviter");
  const uint32_t joiner = new_member("joiner");
  const Bytes kp = wrapped(key_package(joiner));
  const Bytes welcome = take(zerv_mls_invite(inviter, kp.data(), kp.size()));
  ASSERT_FALSE(welcome.empty()) << last_error();
  ASSERT_TRUE(zerv_mls_accept_welcome(joiner, welcome.data(), welcome.size())) << last_error();
  EXPECT_EQ(epoch_keys(joiner), epoch_keys(inviter));
  destroy_all({inviter, joiner});
}

}  // namespace
}  // namespace zerv::testing
