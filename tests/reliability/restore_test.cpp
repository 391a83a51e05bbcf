// Nothing is lost across a restart: members of a running group save their state at random points
// (between epochs, with their own commit pending, holding a received commit), are destroyed and
// come back from the blob, and the group goes on. After every epoch change every member, restored
// ones included, must hold the same epoch keys, and media sealed by one must open at all others.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/c_api.h"
#include "reliability/group_keys.h"
#include "zerv_stack.h"

namespace zerv::testing {
namespace {

class RestoredGroup {
 public:
  explicit RestoredGroup(uint64_t seed) : rng_(seed) {}
  ~RestoredGroup() {
    for (auto& leaf : leaves_) {
      if (leaf) zerv_mls_destroy(*leaf);
    }
  }

  std::mt19937_64& rng() { return rng_; }
  size_t size() const {
    size_t n = 0;
    for (const auto& leaf : leaves_) n += leaf.has_value();
    return n;
  }
  int restarts() const { return restarts_; }

  void start() { leaves_.push_back(new_member("m0")); }

  // The handle of a random member, as its leaf.
  size_t random_leaf() {
    std::vector<size_t> live;
    for (size_t i = 0; i < leaves_.size(); ++i) {
      if (leaves_[i]) live.push_back(i);
    }
    return live[std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng_)];
  }

  // The member at `leaf` saves its state, is destroyed and comes back from the blob.
  void restart(size_t leaf) {
    uint32_t& h = *leaves_[leaf];
    const uint64_t epoch = zerv_mls_epoch(h);
    const Bytes blob = take(zerv_mls_export_state(h));
    ASSERT_FALSE(blob.empty()) << last_error();
    zerv_mls_destroy(h);
    h = zerv_mls_restore_state(blob.data(), blob.size());
    ASSERT_NE(h, 0u) << last_error();
    ASSERT_EQ(zerv_mls_epoch(h), epoch);
    ++restarts_;
  }

  // Restarts each listed member with probability 1/3.
  void maybe_restart(const std::vector<size_t>& leaves) {
    for (size_t leaf : leaves) {
      if (rng_() % 3 == 0) {
        ASSERT_NO_FATAL_FAILURE(restart(leaf));
      }
    }
  }

  // A random member adds a new one; restarts may hit the committer while its commit is pending
  // and the receivers while they hold it.
  void add() {
    const size_t by = random_leaf();
    const uint32_t joiner = new_member("m" + std::to_string(next_name_));
    const Bytes kp = key_package(joiner);
    const InviteFull r =
        split_invite_full(take(zerv_mls_invite_full(*leaves_[by], kp.data(), kp.size())));
    ASSERT_FALSE(r.commit.empty()) << last_error();
    ASSERT_NO_FATAL_FAILURE(maybe_restart({by}));
    ASSERT_NO_FATAL_FAILURE(deliver(r.commit, by, std::nullopt));
    ASSERT_TRUE(zerv_mls_finalize_commit(*leaves_[by])) << last_error();
    ASSERT_TRUE(zerv_mls_accept_welcome(joiner, r.welcome.data(), r.welcome.size()))
        << last_error();
    place(joiner);
  }

  // A random member removes another.
  void remove() {
    const size_t by = random_leaf();
    size_t gone = random_leaf();
    while (gone == by) gone = random_leaf();
    const Bytes commit = take(zerv_mls_remove(*leaves_[by], static_cast<uint32_t>(gone)));
    ASSERT_FALSE(commit.empty()) << last_error();
    ASSERT_NO_FATAL_FAILURE(maybe_restart({by}));
    ASSERT_NO_FATAL_FAILURE(deliver(commit, by, gone));
    ASSERT_TRUE(zerv_mls_finalize_commit(*leaves_[by])) << last_error();
    zerv_mls_destroy(*leaves_[gone]);
    leaves_[gone].reset();
  }

  // Every member agrees on the epoch and its keys, and an SFrame frame from a random member opens
  // at every other.
  void check_agreement() {
    size_t first = random_leaf();
    const uint64_t epoch = zerv_mls_epoch(*leaves_[first]);
    const std::vector<Bytes> keys = epoch_keys(*leaves_[first]);
    ASSERT_EQ(keys.size(), mls::kStreamTypeCount + 1u);
    for (const auto& leaf : leaves_) {
      if (!leaf) continue;
      ASSERT_EQ(zerv_mls_epoch(*leaf), epoch);
      ASSERT_EQ(epoch_keys(*leaf), keys) << "member " << *leaf << " in epoch " << epoch;
    }
    // The sender is a member that may send: a restored one makes no encryptor until a commit of
    // its own has been merged (the committers of this test renew themselves that way).
    const Bytes label{'m', 'e', 'd', 'i', 'a'};
    std::optional<size_t> sender;
    for (size_t i = 0; i < leaves_.size(); ++i) {
      if (!leaves_[i]) continue;
      const uint32_t s = zerv_sframe_session_create(*leaves_[i], 1, label.data(), 5);
      const uint32_t e = zerv_sframe_encryptor_create(*leaves_[i], s, 0, 1, label.data(), 5);
      EXPECT_EQ(e != 0, may_send(*leaves_[i])) << last_error();
      if (e != 0 && (!sender || rng_() % 2 == 0)) sender = i;
      zerv_sframe_encryptor_free(e);
      zerv_sframe_session_free(s);
    }
    if (!sender) return;
    first = *sender;
    const uint32_t tx_session = zerv_sframe_session_create(*leaves_[first], 1, label.data(), 5);
    const uint32_t tx = zerv_sframe_encryptor_create(
        *leaves_[first], tx_session, static_cast<uint32_t>(first), 1, label.data(), 5);
    ASSERT_NE(tx, 0u) << last_error();
    const Bytes frame{1, 2, 3, 4};
    const Bytes ct = take(zerv_sframe_encrypt(tx, frame.data(), frame.size(), nullptr, 0));
    ASSERT_FALSE(ct.empty()) << last_error();
    for (const auto& leaf : leaves_) {
      if (!leaf || *leaf == *leaves_[first]) continue;
      const uint32_t rx = zerv_sframe_session_create(*leaf, 1, label.data(), 5);
      EXPECT_EQ(take(zerv_sframe_decrypt(rx, ct.data(), ct.size(), nullptr, 0, nullptr)), frame)
          << last_error();
      zerv_sframe_session_free(rx);
    }
    zerv_sframe_encryptor_free(tx);
    zerv_sframe_session_free(tx_session);
  }

 private:
  uint32_t new_member(const std::string& name) {
    ++next_name_;
    const uint32_t h = zerv::testing::new_member(name);
    EXPECT_NE(h, 0u) << last_error();
    return h;
  }

  // New members take the leftmost blank leaf, as the tree places them.
  void place(uint32_t h) {
    for (auto& leaf : leaves_) {
      if (!leaf) {
        leaf = h;
        return;
      }
    }
    leaves_.push_back(h);
  }

  // Every member but the committer (and the removed one, which only learns it is out) processes
  // the commit, maybe restarts while holding it, and applies it.
  void deliver(const Bytes& commit, size_t by, std::optional<size_t> removed) {
    std::vector<size_t> receivers;
    for (size_t i = 0; i < leaves_.size(); ++i) {
      if (!leaves_[i] || i == by) continue;
      ASSERT_EQ(zerv_mls_process_message(*leaves_[i], commit.data(), commit.size()),
                i == removed ? 5 : 1)
          << last_error();
      if (i != removed) receivers.push_back(i);
    }
    ASSERT_NO_FATAL_FAILURE(maybe_restart(receivers));
    for (size_t i : receivers) ASSERT_TRUE(zerv_mls_finalize_commit(*leaves_[i])) << last_error();
  }

  std::mt19937_64 rng_;
  std::vector<std::optional<uint32_t>> leaves_;  // by leaf index; empty for a blank leaf
  int next_name_ = 0;
  int restarts_ = 0;
};

// Seeds to run: ZERV_SEED picks one (to replay a failure), otherwise a fixed few.
std::vector<uint64_t> seeds() {
  if (const char* s = std::getenv("ZERV_SEED")) return {std::strtoull(s, nullptr, 10)};
  return {1, 2, 3};
}

TEST(NothingLost, RestartsAtRandomPointsKeepEveryMemberInStep) {
  for (uint64_t seed : seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed) +
                 " (replay with ZERV_SEED=" + std::to_string(seed) + ")");
    RestoredGroup g(seed);
    g.start();
    for (int step = 0; step < 24 && !::testing::Test::HasFatalFailure(); ++step) {
      // Grow to at least three members, then mix adds and removes, keeping the group small.
      const bool grow = g.size() < 3 || (g.size() < 7 && g.rng()() % 3 != 0);
      if (grow) {
        ASSERT_NO_FATAL_FAILURE(g.add());
      } else {
        ASSERT_NO_FATAL_FAILURE(g.remove());
      }
      // Sometimes a member restarts between epochs too.
      ASSERT_NO_FATAL_FAILURE(g.maybe_restart({g.random_leaf()}));
      ASSERT_NO_FATAL_FAILURE(g.check_agreement());
    }
    EXPECT_GT(g.restarts(), 10);
  }
}

}  // namespace
}  // namespace zerv::testing
