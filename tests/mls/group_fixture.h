/*
 * Gives the group tests named clients, each with its own storage, a generated signature key kept
 * in that storage, a basic credential made from its name and one key package built at kNow. Small
 * helpers fill CommitOptions for adds, removals, forced paths and external PSKs. The fixture
 * creates or joins a member's group with the fixed clock; commit runs a commit on one member, has
 * each listed member process and finalize it, then finalizes on the committer. A member's group
 * must exist before commit or expect_same_epoch uses it.
 */
#pragma once
// Members with their own storage, and a fixture that runs commits across them, shared by the
// group tests.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mls/engine/group.h"
#include "mls/engine/message_protection.h"

namespace zerv::mls::testing {

// The same instant in seconds builds the key packages and drives every group clock here, so key
// package lifetimes are checked against the time they were made at.
constexpr uint64_t kNow = 1'800'000'000;

inline Clock fixed_clock() {
  return [] { return kNow; };
}

// A client with its own storage, signature key and one key package.
struct Member {
  // The signature key is stored first, then the key package is built with it at kNow.
  explicit Member(std::string name) : credential(Credential::basic(to_bytes(as_bytes(name)))) {
    signer.store(storage);
    kp = *build_key_package(storage, signer, credential, kNow);
  }

  Storage storage;
  Signer signer = Signer::generate();
  Credential credential;
  KeyPackage kp;
  // Stays empty until create or join fills it.
  std::optional<Group> group;
};

inline CommitOptions adding(const KeyPackage& kp, bool path = false) {
  CommitOptions o;
  o.add = {kp};
  o.force_path = path;
  return o;
}
inline CommitOptions removing(uint32_t leaf) {
  CommitOptions o;
  o.remove = {leaf};
  return o;
}
inline CommitOptions with_path() {
  CommitOptions o;
  o.force_path = true;
  return o;
}
inline CommitOptions external_psk(std::string_view id) {
  CommitOptions o;
  o.external_psks = {to_bytes(as_bytes(id))};
  return o;
}

class GroupTest : public ::testing::Test {
 protected:
  void create(Member& m, GroupConfig config = {}) {
    Result<Group> g = Group::create(m.storage, m.signer, m.credential, config, fixed_clock());
    ASSERT_TRUE(g.has_value()) << g.error().message;
    m.group = std::move(*g);
  }

  void join(Member& m, const MLSMessage& welcome, GroupConfig config = {}) {
    Result<Group> g =
        Group::join(m.storage, std::get<Welcome>(welcome.content), config, fixed_clock());
    ASSERT_TRUE(g.has_value()) << g.error().message;
    m.group = std::move(*g);
  }

  // Commits on `by`, has every other listed member process and merge it, then merges on `by`.
  CommitOutput commit(Member& by, const CommitOptions& options, std::vector<Member*> others) {
    Result<CommitOutput> out = by.group->commit(options);
    EXPECT_TRUE(out.has_value()) << out.error().message;
    // A failed commit is recorded and an empty CommitOutput is returned before any other member is
    // asked to process it.
    if (!out) return {};
    for (Member* m : others) {
      Result<ProcessedMessage> p = m->group->process(encode_one(out->commit));
      EXPECT_TRUE(p.has_value()) << p.error().message;
      // A member whose processing failed is not finalized, so it stays in the old epoch.
      if (!p) continue;
      EXPECT_EQ(p->kind, ProcessedMessage::Kind::kCommit);
      EXPECT_TRUE(m->group->finalize_commit().has_value());
    }
    // The committer merges its own pending commit only after every listed member has handled it.
    EXPECT_TRUE(by.group->finalize_commit().has_value());
    return std::move(*out);
  }

  void expect_same_epoch(std::vector<Member*> members) {
    // The first member is the reference; matching epoch, authenticator and a 32-byte exported
    // secret shows the members agree on the epoch's secrets.
    Bytes first = to_bytes(*members[0]->group->export_secret("test", as_bytes("ctx"), 32));
    for (Member* m : members) {
      EXPECT_EQ(m->group->epoch(), members[0]->group->epoch());
      EXPECT_EQ(to_bytes(m->group->epoch_authenticator()),
                to_bytes(members[0]->group->epoch_authenticator()));
      EXPECT_EQ(to_bytes(*m->group->export_secret("test", as_bytes("ctx"), 32)), first);
    }
  }

  Member alice{"alice"}, bob{"bob"}, carol{"carol"};
};

}  // namespace zerv::mls::testing
