// Memory spent on hostile input before anything is authenticated stays a small multiple of the
// bytes received. Heap use is read from the counting allocator this test program links.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mls/counting_allocator.h"
#include "mls/engine/codec.h"
#include "mls/engine/messages.h"
#include "mls/engine/ratchet_tree.h"
#include "mls/group_fixture.h"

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
    Result<void> screened;
    const size_t growth = heap::peak_growth([&] { screened = alice.group->screen(message); });
    ASSERT_FALSE(screened) << c.what;
    EXPECT_NE(screened.error().message.find(c.error), std::string::npos)
        << c.what << ": " << screened.error().message;
    EXPECT_LE(growth, 1024u) << c.what;
  }
  // Genuine messages pass, public and private.
  Result<MLSMessage> app = bob.group->protect_application(as_bytes("hi"));
  ASSERT_TRUE(app);
  EXPECT_TRUE(alice.group->screen(encode_one(*app)));
  Result<MLSMessage> update = bob.group->propose_update();
  ASSERT_TRUE(update);
  EXPECT_TRUE(alice.group->screen(encode_one(*update)));
}

}  // namespace
}  // namespace zerv::mls
