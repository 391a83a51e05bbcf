// Memory spent on hostile input before anything is authenticated stays a small multiple of the
// bytes received. Heap use is read from the counting allocator this test program links.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "mls/counting_allocator.h"
#include "mls/engine/codec.h"
#include "mls/engine/messages.h"
#include "mls/engine/ratchet_tree.h"
#include "mls/group_fixture.h"
#include "mls/participant.h"

namespace zerv::mls {
namespace {

using namespace testing;

constexpr size_t kMiB = size_t{1} << 20;
// Peak heap growth allowed per byte of input.
constexpr size_t kMaxGrowth = 16;

// A PublicMessage commit from member `leaf` whose proposal list is `count` copies of `item`.
Bytes commit_message(ByteView group_id, uint64_t epoch, uint32_t leaf, ByteView item,
                     size_t count) {
  TlsWriter w;
  w.u16(kProtocolVersion);
  w.u16(wire_format::kPublicMessage);
  w.opaque(group_id);
  w.u64(epoch);
  Sender::member(leaf).encode(w);
  w.opaque({});  // authenticated_data
  w.u8(content_type::kCommit);
  w.vec([&](TlsWriter& v) {
    for (size_t i = 0; i < count; ++i) v.raw(item);
  });
  w.u8(0);       // no path
  w.opaque({});  // signature
  w.opaque({});  // confirmation_tag
  w.opaque({});  // membership_tag
  return w.take();
}

TEST(DecodeMemory, PublicMessageCommitOfMiBProposals) {
  const Bytes ref_zero = {proposal_or_ref_type::kReference, 0};
  Bytes ref_hash = {proposal_or_ref_type::kReference, 32};
  ref_hash.resize(34, 0xab);
  // A Remove proposal of leaf 1, inline: the smallest proposal with a fixed body.
  const Bytes remove = {proposal_or_ref_type::kProposal, 0, proposal_type::kRemove, 0, 0, 0, 1};
  struct Case {
    const char* what;
    const Bytes& item;
    size_t count;
    const char* error;  // nullptr: decodes
  };
  const Case cases[] = {
      // A reference is a hash output; an empty one names nothing.
      {"2^19 empty references", ref_zero, kMiB / 2, "proposal reference of invalid length"},
      {"hash-length references", ref_hash, kMiB / ref_hash.size(), nullptr},
      {"inline removes", remove, kMiB / remove.size(), nullptr},
  };
  for (const Case& c : cases) {
    const Bytes message = commit_message(as_bytes("group"), 7, 0, c.item, c.count);
    Result<MLSMessage> decoded = fail("not run");
    const size_t growth = heap::peak_growth([&] { decoded = decode_all<MLSMessage>(message); });
    if (c.error == nullptr) {
      ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().message;
      const auto& pub = std::get<PublicMessage>(decoded->content);
      EXPECT_EQ(std::get<Commit>(pub.content.body).proposals.size(), c.count) << c.what;
    } else {
      ASSERT_FALSE(decoded) << c.what;
      EXPECT_NE(decoded.error().message.find(c.error), std::string::npos)
          << c.what << ": " << decoded.error().message;
    }
    EXPECT_LE(growth, kMaxGrowth * message.size())
        << c.what << ": " << growth << " bytes for " << message.size();
  }
}

TEST(DecodeMemory, RatchetTreesOfAMiB) {
  Member m("m");
  const Bytes blank = {0};
  // A blank leaf, then a parent with a key and nothing else: the smallest parent there is.
  Bytes blank_and_parent = {0, 1, node_type::kParent, 32};
  blank_and_parent.resize(blank_and_parent.size() + 32, 0x5a);
  blank_and_parent.insert(blank_and_parent.end(), {0, 0});
  struct Case {
    const char* what;
    const Bytes& unit;
    size_t count;
    uint32_t leaves;  // width once padded
  };
  const Case cases[] = {
      // 2^19 + 1 leaves, which pad to a width of 2^20 leaves.
      {"blanks just past a power of two", blank, kMiB, uint32_t{1} << 20},
      {"parents between blank leaves", blank_and_parent, kMiB / blank_and_parent.size(),
       uint32_t{1} << 15},
  };
  for (const Case& c : cases) {
    TlsWriter w;
    w.vec([&](TlsWriter& v) {
      for (size_t i = 0; i < c.count; ++i) v.raw(c.unit);
      v.u8(1);
      Node{m.kp.leaf_node}.encode(v);
    });
    const Bytes tree = w.take();

    Result<RatchetTree> decoded = fail("not run");
    Bytes hash;
    // Decoding and the tree hash are what a joiner does before anything vouches for the tree.
    const size_t growth = heap::peak_growth([&] {
      decoded = RatchetTree::decode(tree);
      if (decoded) hash = decoded->tree_hash();
    });
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().message;
    EXPECT_EQ(decoded->leaf_count(), c.leaves) << c.what;
    EXPECT_EQ(hash.size(), 32u);
    EXPECT_LE(growth, kMaxGrowth * tree.size())
        << c.what << ": " << growth << " bytes for " << tree.size();
    // The padding is not listed again when the tree is encoded.
    EXPECT_EQ(decoded->encode(), tree) << c.what;
  }
}

TEST(DecodeMemory, WelcomeOfAMiBOfSecrets) {
  // The smallest entry: a reference, an encapsulation and a bare tag.
  Bytes entry = {32};
  entry.resize(33, 0x11);
  entry.push_back(32);
  entry.resize(66, 0x22);
  entry.push_back(16);
  entry.resize(83, 0x33);
  TlsWriter w;
  w.u16(kProtocolVersion);
  w.u16(wire_format::kWelcome);
  w.u16(kCipherSuite);
  w.vec([&](TlsWriter& v) {
    for (size_t i = 0; i < kMiB / entry.size(); ++i) v.raw(entry);
  });
  w.opaque({});  // encrypted_group_info
  const Bytes welcome = w.take();
  Result<MLSMessage> decoded = fail("not run");
  const size_t growth = heap::peak_growth([&] { decoded = decode_all<MLSMessage>(welcome); });
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_LE(growth, kMaxGrowth * welcome.size()) << growth << " bytes for " << welcome.size();
}

// Decodes all of `b` with `f(reader)`.
template <class F>
bool decode_all_with(ByteView b, F f) {
  TlsReader r(b);
  f(r);
  return r.finish();
}

// Length prefixes far beyond the bytes present must fail before anything is allocated by them.
TEST(DecodeMemory, HostileCountsFailWithoutAllocatingByThem) {
  // A 4-byte varint claiming the largest length, then a few bytes of content.
  const Bytes huge = {0xbf, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8};
  auto prefixed = [&](std::initializer_list<uint8_t> head) {
    Bytes out(head);
    out.insert(out.end(), huge.begin(), huge.end());
    return out;
  };
  struct Case {
    const char* what;
    Bytes input;
    std::function<bool(ByteView)> decode;
  };
  const Case cases[] = {
      {"u16 list", huge, [](ByteView b) { return decode_all_with(b, [](TlsReader& r) { decode_u16_vec(r); }); }},
      {"u32 list", huge, [](ByteView b) { return decode_all_with(b, [](TlsReader& r) { decode_u32_vec(r); }); }},
      {"opaque list", huge, [](ByteView b) { return decode_all_with(b, [](TlsReader& r) { decode_opaque_vec(r); }); }},
      {"extensions", huge, [](ByteView b) { return decode_all_with(b, [](TlsReader& r) { decode_extensions(r); }); }},
      {"ratchet tree", huge, [](ByteView b) { return decode_ratchet_tree(b).has_value(); }},
      {"commit proposals", huge, [](ByteView b) { return decode_all<Commit>(b).has_value(); }},
      {"welcome secrets", prefixed({0, 1}),
       [](ByteView b) { return decode_all<Welcome>(b).has_value(); }},
      {"key package init key", prefixed({0, 1, 0, 1}),
       [](ByteView b) { return decode_all<KeyPackage>(b).has_value(); }},
      {"message group id", prefixed({0, 1, 0, 1}),
       [](ByteView b) { return decode_all<MLSMessage>(b).has_value(); }},
      {"message header group id", prefixed({0, 1, 0, 2}),
       [](ByteView b) { return decode_message_header(b).has_value(); }},
  };
  for (const Case& c : cases) {
    bool ok = true;
    const size_t growth = heap::peak_growth([&] { ok = c.decode(c.input); });
    EXPECT_FALSE(ok) << c.what;
    // Room for an error text, nothing on the scale of the claimed length.
    EXPECT_LE(growth, 1024u) << c.what;
  }
}

// A saved state is as hostile as received bytes: restoring one spends memory on the bytes it
// holds, never on a count it names. This blob, found by fuzzing, names a tree of 2^25 leaves in
// the tree changes of its pending commit.
TEST(DecodeMemory, SavedStateFoundByFuzzing) {
  std::ifstream in(ZERV_SOURCE_DIR "/fuzz/regressions/mls_inputs/restore_state-oom-1",
                   std::ios::binary);
  const Bytes input{std::istreambuf_iterator<char>(in), {}};
  ASSERT_EQ(input.size(), 3072u);
  const ByteView state = ByteView(input).subspan(1);  // the fuzz target's first byte picks restore
  Result<MlsParticipant> restored = fail("not run");
  const size_t growth =
      heap::peak_growth([&] { restored = MlsParticipant::restore_state(state, fixed_clock()); });
  ASSERT_FALSE(restored);
  EXPECT_NE(restored.error().message.find("pending commit"), std::string::npos)
      << restored.error().message;
  EXPECT_LE(growth, kMaxGrowth * state.size()) << growth << " bytes for " << state.size();
}

class StoredCommitTest : public GroupTest {};

// A staged commit's tree changes name the width of the next tree. A width beyond what the changes
// seat (in a stored pending commit, or a stored held one) is refused before the tree grows.
TEST_F(StoredCommitTest, WideTreeChangesAreRefusedBeforeTheTreeGrows) {
  create(alice);
  ASSERT_TRUE(alice.group->commit(adding(bob.kp)));  // pending: alice's tree seats bob
  const Bytes key = Storage::key(storage_kind::kPendingCommit, alice.group->group_id());
  const SecretBytes stored = *alice.storage.get(key);
  constexpr uint32_t kWide = uint32_t{1} << 20;
  struct Case {
    const char* what;
    std::function<void(RatchetTree::Changes&)> damage;
  };
  const Case cases[] = {
      {"a width of 2^20 leaves", [](auto& c) { c.leaf_count = kWide; }},
      {"bob's leaf moved to the last of 2^20",
       [](auto& c) {
         c.leaf_count = kWide;
         c.nodes.back().first = 2 * (kWide - 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<StagedCommit> staged = decode_all<StagedCommit>(stored);
    ASSERT_TRUE(staged) << staged.error().message;
    ASSERT_EQ(staged->tree_changes.nodes.back().first, 2u);  // bob's leaf
    c.damage(staged->tree_changes);
    // Stored as the own pending commit, or as a commit received from another member and held.
    for (auto [kind, error] : {std::pair{storage_kind::kPendingCommit, "stored pending commit"},
                               std::pair{storage_kind::kHeldCommit, "held commit"}}) {
      Storage copy;
      copy.fill(alice.storage.list());
      copy.erase(key);
      copy.put(Storage::key(kind, alice.group->group_id()), encode_secret(*staged));
      size_t stored_bytes = 0;
      for (const auto& [k, v] : copy.list()) stored_bytes += k.size() + v.size();

      Result<Group> loaded = fail("not run");
      const size_t growth = heap::peak_growth(
          [&] { loaded = Group::load(copy, alice.group->group_id(), fixed_clock()); });
      ASSERT_FALSE(loaded);
      EXPECT_NE(loaded.error().message.find(error), std::string::npos) << loaded.error().message;
      EXPECT_LE(growth, kMaxGrowth * stored_bytes) << growth << " bytes for " << stored_bytes;
    }
  }
}

class ScreenTest : public GroupTest {};

// A message for another group or epoch, or from a sender that is no member, is refused from its
// header: its megabyte of body is never decoded.
TEST_F(ScreenTest, RefusesFromTheHeaderBeforeTheBody) {
  GroupConfig config;
  config.accept_public = true;
  create(alice, config);
  CommitOutput added = commit(alice, adding(bob.kp), {});
  join(bob, *added.welcome, config);
  const Bytes garbage(kMiB, 0x41);
  const Bytes& gid = alice.group->group_id();
  const uint64_t epoch = alice.group->epoch();
  struct Case {
    const char* what;
    Bytes group_id;
    uint64_t epoch;
    uint32_t sender;
    const char* error;
  };
  const Case cases[] = {
      {"another group", Bytes{'x'}, epoch, 1, "message for another group"},
      {"another epoch", gid, epoch + 1, 1, "message for epoch"},
      {"blank leaf", gid, epoch, 5, "unknown sender"},
  };
  for (const Case& c : cases) {
    Bytes message = commit_message(c.group_id, c.epoch, c.sender, {}, 0);
    message.insert(message.end(), garbage.begin(), garbage.end());
    Result<ProcessedMessage> processed = fail("not run");
    const size_t growth = heap::peak_growth([&] { processed = alice.group->process(message); });
    ASSERT_FALSE(processed) << c.what;
    EXPECT_NE(processed.error().message.find(c.error), std::string::npos)
        << c.what << ": " << processed.error().message;
    EXPECT_LE(growth, 1024u) << c.what;
  }
  // Genuine messages pass, public and private.
  Result<MLSMessage> app = bob.group->protect_application(as_bytes("hi"));
  ASSERT_TRUE(app);
  EXPECT_TRUE(alice.group->process(encode_one(*app)));
  Result<MLSMessage> update = bob.group->propose_update();
  ASSERT_TRUE(update);
  EXPECT_TRUE(alice.group->process(encode_one(*update)));
}

}  // namespace
}  // namespace zerv::mls
