#pragma once
// Small helpers for tests that drive the library through its C interface.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "zerv_stack.h"

namespace zerv::testing {

inline std::string last_error() {
  char* s = zerv_last_error();
  std::string out(s);
  zerv_string_free(s);
  return out;
}

// The buffer's bytes (empty for a failure), with the buffer given back.
inline Bytes take(ZervBuffer b) {
  Bytes out;
  if (b.data != nullptr) out.assign(b.data, b.data + b.len);
  zerv_buffer_free(b);
  return out;
}

inline uint32_t new_member(std::string_view identity) {
  return zerv_mls_create(reinterpret_cast<const uint8_t*>(identity.data()), identity.size());
}

inline Bytes key_package(uint32_t mls) { return take(zerv_mls_export_key_package(mls)); }

inline Bytes group_id(uint32_t mls) {
  Bytes id(16);
  EXPECT_TRUE(zerv_mls_group_id(mls, id.data())) << last_error();
  return id;
}

struct InviteFull {
  Bytes commit;
  Bytes welcome;
};

inline InviteFull split_invite_full(const Bytes& r) {
  EXPECT_GE(r.size(), 4u);
  if (r.size() < 4) return {};
  uint32_t n = 0;
  std::memcpy(&n, r.data(), 4);  // little-endian host
  EXPECT_LE(4 + size_t{n}, r.size());
  return {Bytes(r.begin() + 4, r.begin() + 4 + n), Bytes(r.begin() + 4 + n, r.end())};
}

// Every member in `members` processes and applies the commit.
inline void apply_everywhere(const std::vector<uint32_t>& members, const Bytes& commit) {
  for (uint32_t m : members) {
    ASSERT_EQ(zerv_mls_process_message(m, commit.data(), commit.size()), 1) << last_error();
    ASSERT_TRUE(zerv_mls_finalize_commit(m)) << last_error();
  }
}

// Adds a new member through `committer` with a pending commit that every member applies.
inline uint32_t add_member(std::vector<uint32_t>& members, uint32_t committer,
                           std::string_view identity) {
  uint32_t joiner = new_member(identity);
  Bytes kp = key_package(joiner);
  InviteFull r = split_invite_full(take(zerv_mls_invite_full(committer, kp.data(), kp.size())));
  std::vector<uint32_t> others;
  for (uint32_t m : members) {
    if (m != committer) others.push_back(m);
  }
  apply_everywhere(others, r.commit);
  EXPECT_TRUE(zerv_mls_finalize_commit(committer)) << last_error();
  EXPECT_TRUE(zerv_mls_accept_welcome(joiner, r.welcome.data(), r.welcome.size())) << last_error();
  members.push_back(joiner);
  return joiner;
}

// A group of n members, the creator first, added one at a time by the creator.
inline std::vector<uint32_t> form_group(size_t n) {
  std::vector<uint32_t> members{new_member("member-0")};
  for (size_t i = 1; i < n; ++i) add_member(members, members[0], "member-" + std::to_string(i));
  return members;
}

inline void destroy_all(const std::vector<uint32_t>& members) {
  for (uint32_t m : members) zerv_mls_destroy(m);
}

}  // namespace zerv::testing
