// Joining a group from a Welcome.
#include "mls/engine/group.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "crypto/crypto.h"
#include "mls/engine/message_protection.h"
#include "mls/engine/psk.h"
#include "mls/engine/suite.h"
#include "mls/engine/transcript_hash.h"
#include "mls/engine/group_internal.h"

namespace zerv::mls {
using namespace group_detail;

// ---------------------------------------------------------------------------------------------
// Joining.

Result<Group> Group::join(Storage& storage, const Welcome& welcome, const GroupConfig& config,
                          Clock clock, const std::optional<std::vector<NodeSlot>>& tree) {
  if (!clock) clock = system_clock_now;
  if (welcome.cipher_suite != kCipherSuite) return fail("welcome for an unsupported cipher suite");

  // The entry addressed to one of our key packages.
  const EncryptedGroupSecrets* entry = nullptr;
  Result<KeyPackagePrivate> kp = fail("welcome names none of this member's key packages");
  for (const EncryptedGroupSecrets& s : welcome.secrets) {
    Result<KeyPackagePrivate> found = load_key_package_private(storage, s.new_member);
    if (found) {
      kp = std::move(found);
      entry = &s;
      break;
    }
  }
  if (!entry) return std::unexpected(kp.error());
  if (kp->key_package.cipher_suite != welcome.cipher_suite) {
    return fail("welcome cipher suite differs from the key package's");
  }
  // The key package must still be one an inviter would accept: its keys serve no longer.
  if (Result<void> ok =
          check_leaf_lifetime(kp->key_package.leaf_node, clock(), config.max_key_package_lifetime);
      !ok) {
    return fail("own key package: ", ok.error());
  }

  Result<OpenedWelcome> opened = open_welcome(storage, welcome, *entry, kp->init_private);
  if (!opened) return std::unexpected(opened.error());
  const GroupInfo& info = opened->group_info;
  const GroupContext& ctx = info.group_context;
  if (ctx.version != kProtocolVersion || ctx.cipher_suite != kp->key_package.cipher_suite) {
    return fail("group info version or cipher suite differs from the key package's");
  }

  // The group's extensions must all be understood here.
  const Capabilities& own_caps = kp->key_package.leaf_node.capabilities;
  for (const Extension& ext : ctx.extensions) {
    if (!is_default_extension_type(ext.extension_type) &&
        !listed(own_caps.extensions, ext.extension_type)) {
      return fail("group uses extension type " + std::to_string(ext.extension_type) +
                  " which this member does not support");
    }
  }
  Result<std::optional<RequiredCapabilities>> required =
      get_extension<RequiredCapabilities>(ctx.extensions);
  if (!required) return std::unexpected(required.error());
  if (Result<std::optional<ExternalSenders>> es = get_extension<ExternalSenders>(ctx.extensions);
      !es) {
    return std::unexpected(es.error());
  }
  // Joining must not overwrite a group this member still takes part in under the same id; one
  // it was removed from may be joined again.
  if (stored_active(storage, ctx.group_id)) return fail("a group with this id is already held");

  // The tree: given out of band, or carried in the GroupInfo.
  std::vector<NodeSlot> nodes;
  if (tree) {
    nodes = *tree;
  } else {
    Result<std::optional<RatchetTreeExtension>> ext =
        get_extension<RatchetTreeExtension>(info.extensions);
    if (!ext) return std::unexpected(ext.error());
    if (!*ext) return fail("no ratchet tree: the welcome carries none and none was given");
    nodes = std::move((*ext)->nodes);
  }
  Result<RatchetTree> public_tree = RatchetTree::from_nodes(std::move(nodes));
  if (!public_tree) return fail("ratchet tree: ", public_tree.error());
  // Every leaf must meet the group's required capabilities. Lifetimes are checked when a leaf
  // enters the group, not here: a member keeps its key package's lifetime until it commits with a
  // path, so checking them at join would lock out every joiner once any member's had run out.
  // The GroupInfo signature first: with the tree hash it covers, it vouches for the whole tree
  // before any check whose work grows with the tree's content.
  const LeafNode* signer_leaf = public_tree->leaf(LeafIndex(info.signer));
  if (!signer_leaf) return fail("group info signer is not a member");
  if (!verify_group_info(info, signer_leaf->signature_key)) {
    return fail("bad group info signature");
  }
  TreeCheck check{ctx.group_id, ctx.tree_hash, kSkipLifetimeCheck,
                  *required ? &**required : nullptr};
  if (Result<void> ok = public_tree->validate(check); !ok) {
    return fail("ratchet tree: ", ok.error());
  }

  std::optional<LeafIndex> mine;
  for (LeafIndex l : public_tree->occupied_leaves()) {
    if (*public_tree->leaf(l) == kp->key_package.leaf_node) {
      mine = l;
      break;
    }
  }
  if (!mine) return fail("own leaf not found in the ratchet tree");
  if (mine->value == info.signer) return fail("group info signed by the joining member's leaf");

  Group g;
  g.storage_ = &storage;
  g.config_ = config;
  g.clock_ = std::move(clock);
  Result<Signer> signer = Signer::load(storage, kp->key_package.leaf_node.signature_key);
  if (!signer) return std::unexpected(signer.error());
  g.signer_ = std::move(*signer);

  auto state = std::make_unique<EpochState>();
  state->tree = std::move(*public_tree);
  Result<TreePrivate> priv = TreePrivate::create(*mine, kp->encryption_private);
  if (!priv) return fail("own leaf key: ", priv.error());
  state->tree_private = std::move(*priv);
  if (opened->group_secrets.path_secret) {
    NodeIndex ancestor =
        tree_math::common_ancestor(NodeIndex(*mine), NodeIndex(LeafIndex(info.signer)));
    Result<SecretBytes> implanted = state->tree_private.implant(
        state->tree, ancestor, opened->group_secrets.path_secret->path_secret);
    if (!implanted) return fail("path secret: ", implanted.error());
  }
  if (Result<void> ok = state->tree_private.check(state->tree); !ok) {
    return fail("own keys: ", ok.error());
  }
  state->context = ctx;
  state->secrets = std::move(opened->secrets);
  if (!key_schedule::verify_confirmation_tag(state->secrets.confirmation_key,
                                             ctx.confirmed_transcript_hash,
                                             info.confirmation_tag)) {
    return fail("bad confirmation tag in group info");
  }
  state->confirmation_tag = info.confirmation_tag;
  state->interim_transcript_hash =
      interim_transcript_hash(ctx.confirmed_transcript_hash, info.confirmation_tag);
  start_secret_tree(*state, state->tree.leaf_count(), config);
  release_welcome_secrets(state->secrets);
  g.state_ = std::move(state);
  g.tree_dirty_ = true;
  // No commit of an earlier group stored under this id may come back with this one.
  g.pending_dirty_ = true;
  g.received_dirty_ = true;
  // A key package serves one join: its private keys would open this Welcome again. It goes in
  // the same write that stores the group.
  if (Result<void> ok = g.persist({Storage::key(storage_kind::kKeyPackage, entry->new_member)});
      !ok) {
    return std::unexpected(ok.error());
  }
  return g;
}

Result<OpenedWelcome> open_welcome(const Storage& storage, const Welcome& welcome,
                                   const EncryptedGroupSecrets& entry, ByteView init_private) {
  Result<Bytes> plain = suite::decrypt_with_label(
      init_private, "Welcome", welcome.encrypted_group_info,
      entry.encrypted_group_secrets.kem_output, entry.encrypted_group_secrets.ciphertext);
  if (!plain) return fail("cannot decrypt group secrets");
  Result<GroupSecrets> secrets = decode_all<GroupSecrets>(*plain);
  secure_wipe(plain->data(), plain->size());
  if (!secrets) return fail("malformed group secrets: ", secrets.error());

  std::vector<Bytes> encoded_ids;
  std::vector<SecretBytes> values;
  for (const PreSharedKeyID& id : secrets->psks) {
    if (id.psk_nonce.size() != kHashSize) return fail("psk nonce of the wrong length");
    const auto* ext = std::get_if<ExternalPskId>(&id.psk);
    if (!ext) return fail("resumption PSKs are not available to a joining member");
    std::optional<SecretBytes> psk =
        storage.get(Storage::key(storage_kind::kExternalPsk, ext->psk_id));
    if (!psk) return fail("unknown external PSK");
    encoded_ids.push_back(encode_one(id));
    values.push_back(std::move(*psk));
  }
  std::vector<PskInput> inputs;
  for (size_t i = 0; i < values.size(); ++i) inputs.push_back({encoded_ids[i], values[i]});
  Result<SecretBytes> psk = psk_secret(inputs);
  if (!psk) return std::unexpected(psk.error());

  SecretBytes welcome_secret = key_schedule::welcome_secret(secrets->joiner_secret, *psk);
  key_schedule::WelcomeKey wk = key_schedule::welcome_key(welcome_secret);
  Result<Bytes> info_bytes = suite::aead_open(wk.key, wk.nonce, {}, welcome.encrypted_group_info);
  if (!info_bytes) return fail("cannot decrypt group info");
  Result<GroupInfo> info = decode_all<GroupInfo>(*info_bytes);
  if (!info) return fail("malformed group info: ", info.error());

  OpenedWelcome out;
  out.secrets = key_schedule::from_joiner(secrets->joiner_secret, *psk,
                                          encoded_context(info->group_context));
  out.group_secrets = std::move(*secrets);
  out.group_info = std::move(*info);
  return out;
}

bool verify_group_info(const GroupInfo& info, ByteView signature_key) {
  return suite::verify_with_label(signature_key, "GroupInfoTBS", info.to_be_signed(),
                                  info.signature);
}


}  // namespace zerv::mls
