#pragma once
// The clients' send path: look up client, node and participant, lock them in
// that order, let the client build its plaintext from the node's state, then
// seal and frame it on the node.

#include <cstdint>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "mls/participant.h"
#include "session/participant_keys.h"
#include "node/node.h"
#include "stack-ffi/buffers.h"
#include "stack-ffi/last_error.h"
#include "stack-ffi/registry.h"
#include "wire/envelope.h"
#include "wire/payload_format.h"

namespace zerv::ffi {

// What a client's frames carry: their stream type (the member's stream id follows from it) and
// their flags.
struct ClientStream {
  wire::StreamType type;
  uint16_t flags;
};

inline constexpr ClientStream kAudioStream{wire::StreamType::kAudio, node::kAudioFlags};
inline constexpr ClientStream kTextStream{wire::StreamType::kText, node::kTextFlags};
inline constexpr ClientStream kSignalStream{wire::StreamType::kSignal, node::kTextFlags};

// `encode(client, node)` returns the plaintext; it runs with all three locks
// held, so the epoch and member id it reads are the ones the frame is sealed
// under. Locks are released in reverse: participant, node, client.
template <class Client, class Encode>
ZervBuffer send_on_client(uint32_t client, uint32_t node_handle, uint32_t mls, uint32_t caller_tag,
                          const ClientStream &stream, wire::PayloadFormat format, Encode &&encode) {
  auto c = registry<Client>().lookup(client);
  auto n = registry<node::Node>().lookup(node_handle);
  auto m = registry<mls::MlsParticipant>().lookup(mls);
  if (!c || !n || !m) {
    set_last_error("bad handle");
    return kEmptyBuffer;
  }
  std::lock_guard client_lock(c->mutex);
  std::lock_guard node_lock(n->mutex);
  std::lock_guard mls_lock(m->mutex);
  node::Node &sender = n->object;
  const Bytes plaintext = encode(c->object, std::as_const(sender));
  session::ParticipantKeys keys(m->object);
  auto sent = sender.seal_and_frame(keys, caller_tag, static_cast<uint8_t>(stream.type),
                                    node::stream_id_for(sender.member_id(), stream.type),
                                    stream.flags, plaintext, static_cast<uint8_t>(format));
  if (!sent) {
    set_last_error("node: " + sent.error().text());
    return kEmptyBuffer;
  }
  return to_buffer(*sent);
}

}  // namespace zerv::ffi
