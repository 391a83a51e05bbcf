#pragma once
// A group in the full shape at any size, without n commits and n joins: every member's leaf goes
// into one tree, then every other member from leaf 2 on gives itself a fresh path, as in a group
// whose members all committed in turn, so every parent node except the one above leaves 0 and 1
// holds a key with valid parent hashes. The members it invites join from one Welcome signed by
// leaf 2, checking the tree as any joiner does.

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "mls/engine/group.h"
#include "mls/engine/key_package_builder.h"
#include "mls/engine/psk.h"
#include "mls/engine/suite.h"
#include "mls/engine/treekem.h"

namespace zerv::bench {

// A member before it joins: its storage holds its signature key and key package private keys.
struct Client {
  Client(int i, uint64_t now)
      : credential(mls::Credential::basic(to_bytes(as_bytes(std::to_string(i))))) {
    signer.store(storage);
    kp = *mls::build_key_package(storage, signer, credential, now);
  }
  mls::Storage storage;
  mls::Signer signer = mls::Signer::generate();
  mls::Credential credential;
  mls::KeyPackage kp;
};

// The Welcome into a group of every client (leaf i for clients[i], at least three) under
// `group_id` at epoch 1, addressed to the clients at the leaves listed in `invited`.
inline mls::Welcome full_tree_welcome(const std::vector<std::unique_ptr<Client>>& clients,
                                      const Bytes& group_id,
                                      std::initializer_list<size_t> invited) {
  const size_t n = clients.size();
  mls::RatchetTree tree(clients[0]->kp.leaf_node);
  for (size_t i = 1; i < n; ++i) tree.add_leaf(clients[i]->kp.leaf_node);
  for (size_t i = 2; i + 1 < n; i += 2) {
    const mls::LeafIndex leaf(static_cast<uint32_t>(i));
    Result<mls::PendingPath> path = mls::start_update_path(tree, leaf, *tree.leaf(leaf), group_id,
                                                           clients[i]->signer.private_key);
    if (!path) std::abort();
  }
  mls::GroupContext ctx;
  ctx.version = mls::kProtocolVersion;
  ctx.cipher_suite = mls::kCipherSuite;
  ctx.group_id = group_id;
  ctx.epoch = 1;
  ctx.tree_hash = tree.tree_hash();
  ctx.confirmed_transcript_hash = crypto::random_bytes(mls::kHashSize);
  const SecretBytes joiner_secret = crypto::random_secret(mls::kHashSize);
  const SecretBytes psk = *mls::psk_secret({});
  const mls::EpochSecrets secrets =
      mls::key_schedule::from_joiner(joiner_secret, psk, mls::encode_one(ctx));
  mls::GroupInfo info;
  info.group_context = ctx;
  info.extensions.push_back(mls::Extension{mls::extension_type::kRatchetTree, tree.encode()});
  info.confirmation_tag =
      mls::key_schedule::confirmation_tag(secrets.confirmation_key, ctx.confirmed_transcript_hash);
  info.signer = 2;
  info.signature = *mls::suite::sign_with_label(clients[2]->signer.private_key, "GroupInfoTBS",
                                                info.to_be_signed());
  const mls::key_schedule::WelcomeKey wk =
      mls::key_schedule::welcome_key(mls::key_schedule::welcome_secret(joiner_secret, psk));
  mls::Welcome welcome;
  welcome.cipher_suite = mls::kCipherSuite;
  welcome.encrypted_group_info =
      *mls::suite::aead_seal(wk.key, wk.nonce, {}, mls::encode_one(info));
  for (size_t i : invited) {
    const mls::KeyPackage& kp = clients[i]->kp;
    mls::GroupSecrets gs;
    gs.joiner_secret = joiner_secret;
    welcome.secrets.push_back({kp.ref(), *mls::suite::encrypt_with_label(
                                             kp.init_key, "Welcome", welcome.encrypted_group_info,
                                             mls::encode_secret(gs))});
  }
  return welcome;
}

}  // namespace zerv::bench
