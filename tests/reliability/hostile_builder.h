#pragma once
// Test-only: well-framed but hostile MLS messages made by a real member with its real keys.
//
// The builder reads a member's saved state (through the C interface) into a twin holding the same
// signature key, epoch secrets and secret tree. With them it signs any content, seals any
// plaintext under any leaf's ratchet and the real sender-data key, and adds a real membership
// tag: everything an insider can do that a well-behaved member never does.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "base/bytes.h"
#include "common/c_api.h"
#include "mls/engine/codec.h"
#include "mls/engine/group.h"
#include "mls/engine/message_protection.h"
#include "mls/engine/messages.h"
#include "mls/engine/secret_tree.h"
#include "mls/engine/storage.h"
#include "mls/engine/suite.h"
#include "mls/state_blob.h"

namespace zerv::testing {

class HostileBuilder {
 public:
  // The twin of the member behind `mls`, at its leaf `leaf`.
  HostileBuilder(uint32_t mls, uint32_t leaf) : leaf_(leaf) {
    const Bytes blob = take(zerv_mls_export_state(mls));
    auto state = mls::decode_state_blob(blob);
    if (!state) {
      ADD_FAILURE() << state.error().message;
      return;
    }
    signature_key_.assign(state->signer.private_key.begin(), state->signer.private_key.end());
    const Bytes group_key = mls::Storage::key(mls::storage_kind::kGroup, state->group_id);
    for (const auto& [key, value] : state->entries) {
      if (key != group_key) continue;
      // The stored group: format, configuration, signer's public key, active flag, epoch state.
      mls::TlsReader r(value);
      r.u8();
      mls::GroupConfig::decode(r);
      r.opaque_view();
      r.boolean();
      epoch_ = std::make_unique<mls::EpochState>(mls::EpochState::decode(r));
    }
    if (!epoch_) ADD_FAILURE() << "no group in the state blob";
  }

  uint32_t leaf() const { return leaf_; }
  const mls::GroupContext& context() const { return epoch_->context; }

  // Content of this group and epoch from `sender` (this member unless told).
  mls::FramedContent content(mls::ContentBody body, std::optional<uint32_t> sender = {}) const {
    return {context().group_id,
            context().epoch,
            mls::Sender::member(sender.value_or(leaf_)),
            {},
            std::move(body)};
  }

  // The content signed with this member's real signature key. A commit gets `confirmation_tag`
  // (there is no honest one for content of the builder's choosing).
  mls::AuthenticatedContent sign(mls::FramedContent c, uint16_t wire_format,
                                 const Bytes& confirmation_tag = Bytes(32, 0xC7)) const {
    auto signed_content = mls::sign_content(wire_format, std::move(c), context(), signature_key_);
    EXPECT_TRUE(signed_content.has_value()) << signed_content.error().message;
    if (signed_content->content.content_type() == mls::content_type::kCommit) {
      signed_content->auth.confirmation_tag = confirmation_tag;
    }
    return *signed_content;
  }

  // Signed content sealed as a PrivateMessage from `named_leaf` (this member unless told): the
  // sender data names it and the content is encrypted with its ratchet's key of `generation`.
  Bytes private_message(const mls::AuthenticatedContent& ac,
                        std::optional<uint32_t> named_leaf = {}, uint32_t generation = 0) {
    const mls::PrivateMessageContent plain{ac.content.body, ac.auth};
    return seal(plain.encode(0), ac.content.content_type(), named_leaf.value_or(leaf_), generation,
                ac.content.epoch);
  }

  // Any plaintext sealed as a PrivateMessage of `content_type` under the real keys of the named
  // leaf's ratchet and the real sender-data key, with the epoch field set to `epoch`.
  Bytes seal(ByteView plaintext, uint8_t content_type, uint32_t named_leaf, uint32_t generation,
             uint64_t epoch) {
    auto key = epoch_->secret_tree.key_for(mls::LeafIndex(named_leaf),
                                           mls::ratchet_kind_for(content_type), generation);
    EXPECT_TRUE(key.has_value()) << key.error().message;
    // A zero reuse guard leaves the nonce as derived.
    const mls::SenderData sender{named_leaf, generation, {}};
    mls::PrivateMessage m{context().group_id, epoch, content_type, {}, {}, {}};
    m.ciphertext = *mls::suite::aead_seal(
        key->key, key->nonce,
        mls::private_content_aad(m.group_id, m.epoch, content_type, m.authenticated_data),
        plaintext);
    const mls::SenderDataKey sd =
        mls::sender_data_key(epoch_->secrets.sender_data_secret, m.ciphertext);
    m.encrypted_sender_data = *mls::suite::aead_seal(
        sd.key, sd.nonce, mls::sender_data_aad(m.group_id, epoch, content_type),
        mls::encode_one(sender));
    return mls::encode_one(mls::MLSMessage{mls::kProtocolVersion, std::move(m)});
  }

  // Signed content as a PublicMessage with a real membership tag.
  Bytes public_message(const mls::AuthenticatedContent& ac) const {
    auto m = mls::protect_public(ac, context(), epoch_->secrets.membership_key);
    EXPECT_TRUE(m.has_value()) << m.error().message;
    return mls::encode_one(mls::MLSMessage{mls::kProtocolVersion, std::move(*m)});
  }

 private:
  uint32_t leaf_;
  SecretBytes signature_key_;
  std::unique_ptr<mls::EpochState> epoch_;
};

}  // namespace zerv::testing
