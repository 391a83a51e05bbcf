#pragma once
// The MLS participant as the frame layer's key source. Whoever serialises access to the participant
// does so for as long as the adapter is used.

#include "mls/participant.h"
#include "wire/stream_key_source.h"

namespace zerv::session {

class ParticipantKeys final : public wire::StreamKeySource {
 public:
  explicit ParticipantKeys(mls::MlsParticipant& participant) : participant_(participant) {}

  Result<SecretBytes> stream_key(uint8_t stream_type) override {
    return participant_.stream_key(stream_type);
  }
  Result<void> admit(const wire::FrameScope& scope, uint8_t stream_type,
                     wire::KeyUse use) override {
    return participant_.admit_frame(scope.group_id, scope.epoch, stream_type,
                                    use == wire::KeyUse::kSeal);
  }
  Result<uint32_t> next_seq(uint8_t stream_type, uint32_t stream_id) override {
    return participant_.next_seq(stream_type, stream_id);
  }

 private:
  mls::MlsParticipant& participant_;
};

}  // namespace zerv::session
