#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/c_api.h"
#include "mls/engine/group.h"
#include "mls/participant.h"
#include "mls/state_blob.h"
#include "stack-ffi/registry.h"
#include "zerv_stack.h"

namespace zerv::testing {
namespace {

using mls::MlsParticipant;

SecretBytes audio_key(uint32_t mls) {
  auto entry = ffi::registry<MlsParticipant>().lookup(mls);
  if (!entry) return {};
  std::lock_guard lock(entry->mutex);
  auto key = entry->object.stream_key(1);
  EXPECT_TRUE(key.has_value()) << key.error().message;
  return key ? *key : SecretBytes{};
}

void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes section(ByteView bytes) {
  Bytes out;
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

// The four length-prefixed sections of a blob.
std::vector<Bytes> sections(const Bytes& blob) {
  std::vector<Bytes> out;
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t n = 0;
    std::memcpy(&n, blob.data() + pos, 4);
    out.emplace_back(blob.begin() + pos + 4, blob.begin() + pos + 4 + n);
    pos += 4 + n;
  }
  return out;
}

// The storage section's entries, sorted, so two listings compare regardless of order.
std::vector<std::pair<Bytes, Bytes>> entries(const Bytes& storage) {
  std::vector<std::pair<Bytes, Bytes>> out;
  uint32_t count = 0;
  std::memcpy(&count, storage.data(), 4);
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    Bytes parts[2];
    for (Bytes& part : parts) {
      uint32_t n = 0;
      std::memcpy(&n, storage.data() + pos, 4);
      part.assign(storage.begin() + pos + 4, storage.begin() + pos + 4 + n);
      pos += 4 + n;
    }
    out.emplace_back(parts[0], parts[1]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Bytes export_state(uint32_t mls) { return take(zerv_mls_export_state(mls)); }

uint32_t restore(const Bytes& blob) { return zerv_mls_restore_state(blob.data(), blob.size()); }

TEST(SavedState, RoundTripKeepsEverySection) {
  std::vector<uint32_t> g = form_group(2);
  Bytes blob = export_state(g[1]);
  ASSERT_FALSE(blob.empty()) << last_error();
  std::vector<Bytes> first = sections(blob);
  EXPECT_EQ(first[1].size(), 68u);  // Ed25519 key pair and scheme
  EXPECT_EQ(Bytes(first[1].end() - 2, first[1].end()), (Bytes{0x08, 0x07}));
  EXPECT_EQ(first[2], (Bytes{'m', 'e', 'm', 'b', 'e', 'r', '-', '1'}));
  EXPECT_EQ(first[3], group_id(g[1]));

  uint32_t restored = restore(blob);
  ASSERT_NE(restored, 0u) << last_error();
  std::vector<Bytes> second = sections(export_state(restored));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(second[i], first[i]) << "section " << i;
  EXPECT_EQ(entries(second[0]), entries(first[0]));

  EXPECT_EQ(zerv_mls_epoch(restored), zerv_mls_epoch(g[1]));
  EXPECT_EQ(group_id(restored), group_id(g[1]));
  EXPECT_EQ(audio_key(restored), audio_key(g[0]));
  EXPECT_TRUE(key_package(restored).empty());
  EXPECT_EQ(last_error(), mls::kKeyPackageUsedText);
  destroy_all({g[0], g[1], restored});
}

// A state saved before the member was invited carries its key package: the restored member
// exports the same one and joins with it, and from then on neither it nor a later restore has one.
// A state exported while another thread commits always restores: the participant's registry
// entry serialises the two calls, and the group writes its state, tree and commits together.
TEST(SavedState, ExportRacingCommitsAlwaysRestores) {
  std::vector<uint32_t> g = form_group(2);
  std::atomic<bool> done{false};
  std::thread committer([&] {
    for (int i = 0; i < 20; ++i) {
      if (take(zerv_mls_update(g[0])).empty() || !zerv_mls_finalize_commit(g[0])) {
        ADD_FAILURE() << "commit " << i << ": " << last_error();
      }
    }
    done = true;
  });
  int exports = 0;
  while (!done || exports == 0) {
    const Bytes blob = export_state(g[0]);
    ASSERT_FALSE(blob.empty()) << last_error();
    const uint32_t back = restore(blob);
    EXPECT_NE(back, 0u) << last_error();
    zerv_mls_destroy(back);
    ++exports;
  }
  committer.join();
  destroy_all(g);
}

TEST(SavedState, AnUnusedKeyPackageTravelsWithTheState) {
  const uint32_t a = new_member("a");
  const uint32_t d = new_member("d");
  const Bytes kp = key_package(d);
  const uint32_t restored = restore(export_state(d));
  ASSERT_NE(restored, 0u) << last_error();
  zerv_mls_destroy(d);
  EXPECT_EQ(key_package(restored), kp);
  const Bytes welcome = take(zerv_mls_invite(a, kp.data(), kp.size()));
  ASSERT_TRUE(zerv_mls_accept_welcome(restored, welcome.data(), welcome.size())) << last_error();
  EXPECT_EQ(audio_key(restored), audio_key(a));
  const uint32_t again = restore(export_state(restored));
  ASSERT_NE(again, 0u) << last_error();
  for (uint32_t m : {restored, again}) {
    EXPECT_TRUE(key_package(m).empty());
    EXPECT_EQ(last_error(), mls::kKeyPackageUsedText);
  }
  destroy_all({a, restored, again});
}

TEST(SavedState, RestoredMemberFollowsAndFinishesItsOwnCommit) {
  std::vector<uint32_t> g = form_group(3);
  // g[1] saves while its own commit is pending; the others apply that commit.
  Bytes commit = take(zerv_mls_remove(g[1], 2));
  ASSERT_FALSE(commit.empty()) << last_error();
  Bytes blob = export_state(g[1]);
  zerv_mls_destroy(g[1]);
  uint32_t back = restore(blob);
  ASSERT_NE(back, 0u) << last_error();
  apply_everywhere({g[0]}, commit);
  ASSERT_EQ(zerv_mls_process_message(g[2], commit.data(), commit.size()), 5) << last_error();
  ASSERT_TRUE(zerv_mls_finalize_commit(back)) << last_error();
  EXPECT_EQ(zerv_mls_epoch(back), 3u);
  EXPECT_EQ(audio_key(back), audio_key(g[0]));

  // A commit held at save time is still held after restore: its message could not be processed
  // a second time, since the key that opened it is used up.
  uint32_t d = new_member("d");
  Bytes kp = key_package(d);
  Bytes next = split_invite_full(take(zerv_mls_invite_full(g[0], kp.data(), kp.size()))).commit;
  ASSERT_EQ(zerv_mls_process_message(back, next.data(), next.size()), 1) << last_error();
  uint32_t again = restore(export_state(back));
  ASSERT_NE(again, 0u) << last_error();
  EXPECT_EQ(zerv_mls_process_message(again, next.data(), next.size()), 0);
  EXPECT_TRUE(zerv_mls_finalize_commit(again)) << last_error();
  ASSERT_TRUE(zerv_mls_finalize_commit(g[0])) << last_error();
  EXPECT_EQ(zerv_mls_epoch(again), 4u);
  EXPECT_EQ(audio_key(again), audio_key(g[0]));
  // Once applied or dropped it is gone from the saved state too.
  uint32_t later = restore(export_state(again));
  ASSERT_NE(later, 0u) << last_error();
  EXPECT_TRUE(zerv_mls_finalize_commit(later));
  EXPECT_EQ(zerv_mls_epoch(later), 4u);
  destroy_all({g[0], g[2], back, again, later, d});
}

TEST(SavedState, HostileBlobsFailWithTheirTexts) {
  uint32_t a = new_member("a");
  Bytes blob = export_state(a);
  std::vector<Bytes> parts = sections(blob);
  auto assemble = [](const Bytes& storage, const Bytes& signer, const Bytes& identity,
                     const Bytes& gid) {
    Bytes out = section(storage);
    for (const Bytes* s : {&signer, &identity, &gid}) {
      Bytes one = section(*s);
      out.insert(out.end(), one.begin(), one.end());
    }
    return out;
  };
  Bytes count_one;
  put_u32(count_one, 1);
  Bytes count_zero;
  put_u32(count_zero, 0);
  Bytes count_huge;
  put_u32(count_huge, 0xFFFFFFFF);
  Bytes first_too_long;
  put_u32(first_too_long, 100);
  first_too_long.resize(50);
  Bytes signer_cut(parts[1].begin(), parts[1].end() - 1);
  Bytes signer_longer = parts[1];
  signer_longer.push_back(0);
  Bytes other_scheme = parts[1];
  other_scheme.back() = 0x08;  // 0x0808, Ed448
  Bytes wrong_public = parts[1];
  wrong_public[40] ^= 1;

  struct Case {
    const char* name;
    Bytes blob;
    std::string error;  // exact, or prefix when it ends in ": "
  } cases[] = {
      {"empty", {}, "mls engine: truncated state blob (length)"},
      {"three bytes", {1, 0, 0}, "mls engine: truncated state blob (length)"},
      {"first length past the end", first_too_long, "mls engine: truncated state blob (body)"},
      {"count without entries", assemble(count_one, parts[1], parts[2], parts[3]),
       "mls engine: truncated storage blob"},
      {"hostile count", assemble(count_huge, parts[1], parts[2], parts[3]),
       "mls engine: truncated storage blob"},
      {"no entries", assemble(count_zero, parts[1], parts[2], parts[3]),
       "mls engine: no group in restored state"},
      {"unknown group id", assemble(parts[0], parts[1], parts[2], Bytes(16, 7)),
       "mls engine: no group in restored state"},
      {"signer cut", assemble(parts[0], signer_cut, parts[2], parts[3]),
       "mls engine: signer parse: "},
      {"signer with trailing byte", assemble(parts[0], signer_longer, parts[2], parts[3]),
       "mls engine: signer parse: "},
      {"other scheme", assemble(parts[0], other_scheme, parts[2], parts[3]),
       "mls engine: signer parse: "},
      {"public key of another", assemble(parts[0], wrong_public, parts[2], parts[3]),
       "mls engine: signer parse: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restore(c.blob), 0u) << c.name;
    const std::string err = last_error();
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(err.starts_with(c.error)) << c.name << ": " << err;
    } else {
      EXPECT_EQ(err, c.error) << c.name;
    }
  }

  // Bytes after the group id are ignored.
  Bytes longer = blob;
  longer.insert(longer.end(), {1, 2, 3});
  uint32_t ok = restore(longer);
  EXPECT_NE(ok, 0u) << last_error();
  destroy_all({a, ok});
}

// The blob with the entry of `kind` for its group passed through `edit`.
Bytes edited(const Bytes& blob, std::string_view kind, const std::function<void(Bytes&)>& edit) {
  Result<mls::StateBlob> state = mls::decode_state_blob(blob);
  EXPECT_TRUE(state) << state.error().message;
  if (!state) return {};
  const Bytes key = mls::Storage::key(kind, state->group_id);
  bool found = false;
  for (auto& [k, v] : state->entries) {
    if (k != key) continue;
    Bytes value(v.begin(), v.end());
    edit(value);
    v = to_secret(value);
    found = true;
  }
  EXPECT_TRUE(found) << kind;
  Result<SecretBytes> out = mls::encode_state_blob(*state);
  return out ? Bytes(out->begin(), out->end()) : Bytes{};
}

// A held commit whose tree changes name a wider tree than they fill, and settings no participant
// has (in the stored group, right after its format byte): the blob is refused when restored, not
// when the commit is applied or the first message padded to 4 GiB.
TEST(SavedState, StoredSectionsAreCheckedWhenRestored) {
  std::vector<uint32_t> g = form_group(2);
  uint32_t c = new_member("c");
  Bytes kp = key_package(c);
  Bytes commit = split_invite_full(take(zerv_mls_invite_full(g[0], kp.data(), kp.size()))).commit;
  ASSERT_EQ(zerv_mls_process_message(g[1], commit.data(), commit.size()), 1) << last_error();
  const Bytes blob = export_state(g[1]);
  auto widen = [](Bytes& v) {
    Result<mls::StagedCommit> held = mls::decode_all<mls::StagedCommit>(v);
    ASSERT_TRUE(held) << held.error().message;
    held->tree_changes.leaf_count = uint32_t{1} << 31;
    SecretBytes out = mls::encode_secret(*held);
    v.assign(out.begin(), out.end());
  };
  auto config_u32 = [](size_t at, uint32_t value) {
    return [=](Bytes& v) {
      for (int i = 0; i < 4; ++i) v.at(at + i) = static_cast<uint8_t>(value >> (24 - 8 * i));
    };
  };
  struct Case {
    const char* name;
    std::string_view kind;
    std::function<void(Bytes&)> edit;
    std::string error;
  } cases[] = {
      {"held commit widening the tree", mls::storage_kind::kHeldCommit, widen,
       "mls engine: group load: held commit: tree changes widen the tree beyond the leaves they "
       "seat"},
      {"padding to 4 GiB", mls::storage_kind::kGroup, config_u32(4, 0xFFFFFFFF),
       "mls engine: group load: the saved group has settings no participant uses"},
      {"a million past epochs kept", mls::storage_kind::kGroup, config_u32(8, 1 << 20),
       "mls engine: group load: the saved group has settings no participant uses"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(restore(edited(blob, k.kind, k.edit)), 0u) << k.name;
    EXPECT_EQ(last_error(), k.error) << k.name;
  }
  uint32_t back = restore(blob);
  ASSERT_NE(back, 0u) << last_error();
  ASSERT_TRUE(zerv_mls_finalize_commit(back)) << last_error();
  destroy_all({g[0], g[1], c, back});
}

// The group's signature key record must hold the pair the signer section names: another private
// key filed under the same public key is refused, not taken for the checked one.
TEST(SavedState, SignatureKeyRecordMustHoldTheSignersKey) {
  const uint32_t a = new_member("a");
  Result<mls::StateBlob> state = mls::decode_state_blob(export_state(a));
  ASSERT_TRUE(state) << state.error().message;
  const Bytes key = mls::Storage::key(mls::storage_kind::kSignatureKey, state->signer.public_key);
  bool found = false;
  for (auto& [k, v] : state->entries) {
    if (k != key) continue;
    v.back() ^= 1;
    found = true;
  }
  ASSERT_TRUE(found);
  const SecretBytes blob = *mls::encode_state_blob(*state);
  EXPECT_EQ(zerv_mls_restore_state(blob.data(), blob.size()), 0u);
  EXPECT_EQ(last_error(), "mls engine: group load: stored signature key mismatch");
  zerv_mls_destroy(a);
}

TEST(SavedState, EveryTruncationAndCorruptionFailsCleanly) {
  std::vector<uint32_t> g = form_group(2);
  Bytes blob = export_state(g[0]);
  for (size_t n = 0; n < blob.size(); ++n) {
    Bytes cut(blob.begin(), blob.begin() + n);
    ASSERT_EQ(restore(cut), 0u) << "prefix of " << n << " bytes restored";
    ASSERT_FALSE(last_error().empty());
  }
  // Corrupted bytes either fail with a text or load a group; nothing crashes or leaks.
  for (size_t i = 0; i < blob.size(); i += 3) {
    Bytes bad = blob;
    bad[i] ^= 0x5A;
    uint32_t h = restore(bad);
    if (h == 0) {
      EXPECT_FALSE(last_error().empty());
    } else {
      zerv_mls_destroy(h);
    }
  }
  destroy_all(g);
}

}  // namespace
}  // namespace zerv::testing
