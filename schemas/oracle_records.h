#pragma once
// The payload records as the reference Protobuf runtime's messages, field for field, for the tests
// and benchmarks that hold the library's codecs against it.

#include <string>

#include "druv/message.h"
#include "myrk/signal.h"
#include "payloads.pb.h"
#include "vokt/payload.h"

namespace zerv::oracle {

inline std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline VoktPayload to_oracle(const vokt::VoktPayload& r) {
  VoktPayload p;
  p.set_media_source_id(r.media_source_id);
  p.set_rtp_sequence(r.rtp_sequence);
  p.set_rtp_timestamp(r.rtp_timestamp);
  p.set_key_phase(r.key_phase);
  p.set_opus_frame(as_string(r.opus_frame));
  return p;
}

inline MyrkSignal to_oracle(const myrk::MyrkSignal& r) {
  MyrkSignal p;
  p.set_signal_type(r.signal_type);
  p.set_request_id(r.request_id);
  p.set_sender_id(r.sender_id);
  p.set_role_claim(r.role_claim);
  p.set_args_length(r.args_length);
  p.set_args(as_string(r.args));
  return p;
}

inline DruvMessage to_oracle(const druv::DruvMessage& r) {
  DruvMessage p;
  p.set_message_id(r.message_id);
  p.set_sender_id(r.sender_id);
  p.set_timestamp_ms(r.timestamp_ms);
  p.set_request_id(r.request_id);
  p.set_flags(r.flags);
  p.set_content_type(r.content_type);
  p.set_content_length(r.content_length);
  p.set_content(as_string(r.content));
  return p;
}

}  // namespace zerv::oracle
