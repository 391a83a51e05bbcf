// What a host reads and writes itself around the library: signal argument blocks and the header
// fields of a frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zerv::sim {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// A CBOR map of unsigned keys to unsigned values, the shape of signal argument blocks.
Bytes cbor_uint_map(std::span<const std::pair<uint64_t, uint64_t>> entries);
// The map's value under `key`, if the block is such a map.
std::optional<uint64_t> cbor_uint_map_get(ByteView block, uint64_t key);

// The header fields of a frame, as an on-path observer sees them.
struct Envelope {
  uint64_t version = 0;
  Bytes group_id;
  uint64_t epoch = 0;
  uint64_t transition_id = 0;
  uint64_t stream_type = 0;
  uint64_t stream_id = 0;
  uint64_t flags = 0;
  uint64_t seq = 0;
  Bytes payload;
};
std::optional<Envelope> read_envelope(ByteView frame);

}  // namespace zerv::sim
