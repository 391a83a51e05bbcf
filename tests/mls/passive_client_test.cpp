// Follows recorded groups as a member that only joins and processes: every file of the vector
// directory whose name starts with "passive-client-".

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/vectors.h"
#include "mls/engine/group.h"

namespace zerv::mls {
namespace {

using testing::hex;

// Every case file is looked up under this directory; the test below fails if it does not exist.
std::filesystem::path vectors() { return testing::mls_vector_dir(); }

// Turns a JSON string of hex digits into an MLSMessage; a decoding failure comes back inside the
// Result, and each caller asserts on it before using the content.
Result<MLSMessage> message(const nlohmann::json& j) { return decode_all<MLSMessage>(hex(j)); }

// A time inside the lifetime of every leaf that carries one, so recorded (long expired) trees
// still validate.
uint64_t time_inside(const KeyPackage& kp, const std::vector<NodeSlot>& nodes) {
  // The window starts as the joining key package's own lifetime, which is read without a presence
  // check, so that leaf must carry one.
  uint64_t lo = kp.leaf_node.lifetime()->not_before, hi = kp.leaf_node.lifetime()->not_after;
  for (const auto& n : nodes) {
    // Blank slots, parent nodes and leaves without a lifetime are skipped, so only real leaf
    // lifetimes narrow the window.
    if (!n || !n->leaf() || !n->leaf()->lifetime()) continue;
    lo = std::max(lo, n->leaf()->lifetime()->not_before);
    hi = std::min(hi, n->leaf()->lifetime()->not_after);
  }
  // Picks the midpoint of the overlap: a key package valid over [10, 100] and a tree leaf over
  // [40, 200] give lo 40 and hi 100, so 70. If the windows do not overlap (hi < lo), lo itself is
  // returned.
  return lo + (hi >= lo ? (hi - lo) / 2 : 0);
}

// Installs every private key the vector supplies into a fresh Storage, joins from the Welcome,
// then replays each epoch and compares the epoch authenticator after the join and after every
// commit.
void run_case(const nlohmann::json& c) {
  Storage storage;
  Result<MLSMessage> kp_msg = message(c["key_package"]);
  ASSERT_TRUE(kp_msg.has_value()) << kp_msg.error().message;
  const KeyPackage& kp = std::get<KeyPackage>(kp_msg->content);
  Bytes init_priv = hex(c["init_priv"]), enc_priv = hex(c["encryption_priv"]);
  // The key package's private keys must be in storage before open_welcome or Group::join runs,
  // since both work from the same storage.
  store_key_package_private(storage, {to_secret(init_priv), to_secret(enc_priv), kp});
  Result<Signer> signer = Signer::from_private(hex(c["signature_priv"]));
  ASSERT_TRUE(signer.has_value());
  // The stored signer must be the one the key package's leaf names, or the joined member would
  // sign with a key the group does not know.
  ASSERT_EQ(signer->public_key, kp.leaf_node.signature_key);
  signer->store(storage);
  // External PSKs are stored up front so the Welcome and later commits can resolve any PSK
  // proposals they reference.
  for (const auto& psk : c["external_psks"]) {
    store_external_psk(storage, hex(psk["psk_id"]), hex(psk["psk"]));
  }

  Result<MLSMessage> welcome = message(c["welcome"]);
  ASSERT_TRUE(welcome.has_value()) << welcome.error().message;
  std::optional<std::vector<NodeSlot>> tree;
  // A null ratchet_tree means the tree is not given out of band; it must come from the GroupInfo
  // inside the Welcome.
  if (!c["ratchet_tree"].is_null()) {
    auto nodes = decode_ratchet_tree(ByteView(hex(c["ratchet_tree"])));
    ASSERT_TRUE(nodes.has_value()) << nodes.error().message;
    tree = std::move(*nodes);
  }

  // The recorded lifetimes have expired: the clock is set inside them, which needs a look at the
  // tree first when it travels inside the Welcome.
  std::vector<NodeSlot> nodes;
  if (tree) {
    nodes = *tree;
  } else {
    const Welcome& w = std::get<Welcome>(welcome->content);
    // The secrets are looked up by this key package's reference; a null entry means the Welcome
    // holds nothing for this member.
    const EncryptedGroupSecrets* entry = w.find_secrets(kp.ref());
    ASSERT_NE(entry, nullptr);
    // The Welcome is opened here only to read the tree for the clock; Group::join opens it again
    // on its own.
    Result<OpenedWelcome> opened = open_welcome(storage, w, *entry, init_priv);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    auto ext = get_extension<RatchetTreeExtension>(opened->group_info.extensions);
    // The outer check is that the extension parsed, and the inner one that the GroupInfo actually
    // carries it.
    ASSERT_TRUE(ext.has_value() && ext->has_value());
    nodes = (*ext)->nodes;
  }
  uint64_t now = time_inside(kp, nodes);
  GroupConfig config;
  config.accept_public = true;
  config.resumption_psks = 16;
  // The recorded key packages are valid for a year, some for all of time.
  config.max_key_package_lifetime = kAnyLifetime;
  // The clock always returns the fixed time chosen above. Passing an empty tree makes join take
  // the tree from the Welcome.
  Result<Group> group = Group::join(storage, std::get<Welcome>(welcome->content), config,
                                    [now] { return now; }, tree);
  ASSERT_TRUE(group.has_value()) << "join: " << group.error().message;
  ASSERT_EQ(to_hex(group->epoch_authenticator()), c["initial_epoch_authenticator"].get<std::string>());

  size_t index = 0;
  for (const auto& epoch : c["epochs"]) {
    SCOPED_TRACE("epoch entry " + std::to_string(index++) + " (group epoch " +
                 std::to_string(group->epoch()) + ")");
    // Proposals are processed before their epoch's commit so the commit can refer to them, and
    // each must be reported as a proposal, not a commit.
    for (const auto& p : epoch["proposals"]) {
      Result<ProcessedMessage> out = group->process(hex(p));
      ASSERT_TRUE(out.has_value()) << "proposal: " << out.error().message;
      ASSERT_EQ(out->kind, ProcessedMessage::Kind::kProposal);
    }
    Result<ProcessedMessage> out = group->process(hex(epoch["commit"]));
    ASSERT_TRUE(out.has_value()) << "commit: " << out.error().message;
    ASSERT_EQ(out->kind, ProcessedMessage::Kind::kCommit);
    // The commit is merged only by finalize_commit, and the epoch authenticator is compared after
    // that merge.
    Result<Group::Finalized> merged = group->finalize_commit();
    ASSERT_TRUE(merged.has_value()) << merged.error().message;
    ASSERT_EQ(to_hex(group->epoch_authenticator()), epoch["epoch_authenticator"].get<std::string>());
  }
}

TEST(PassiveClient, FollowsEveryRecordedGroup) {
  std::filesystem::path dir = vectors();
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "vector directory missing: " << dir;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Only files whose names start with this prefix are treated as cases; all other files in the
    // directory are ignored.
    if (entry.path().filename().string().starts_with("passive-client-")) {
      files.push_back(entry.path());
    }
  }
  ASSERT_FALSE(files.empty()) << "vector files missing: no passive-client vectors in " << dir;
  // Directory order is unspecified, so the files are sorted to make runs and failure traces
  // repeat.
  std::sort(files.begin(), files.end());
  size_t run = 0;
  for (const auto& file : files) {
    nlohmann::json cases = testing::load_json(file);
    for (size_t i = 0; i < cases.size(); ++i) {
      // Cases for other cipher suites are skipped and not counted.
      if (cases[i]["cipher_suite"].get<uint16_t>() != kCipherSuite) continue;
      SCOPED_TRACE(file.filename().string() + " case " + std::to_string(i));
      run_case(cases[i]);
      ++run;
    }
  }
  // Fails when every case was skipped, for example when no vector uses the built cipher suite.
  EXPECT_GT(run, 0u);
  std::printf("passive-client cases run: %zu\n", run);
}

}  // namespace
}  // namespace zerv::mls
