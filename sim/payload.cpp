/*
 * Reads and writes the byte formats a host handles outside the library: small CBOR maps of
 * unsigned integers, used as signal arguments, and the CBOR map that holds a frame's header.
 * Writing goes through put_head, which emits each CBOR item head in its shortest form. Frames are
 * read with nlohmann's CBOR parser with exceptions turned off. The integer map is read by hand,
 * decoding the same head layout in reverse. Each reader returns nullopt on bad input rather than
 * throwing.
 */
#include "sim/payload.h"

#include <nlohmann/json.hpp>

namespace zerv::sim {
namespace {

using nlohmann::json;

// With allow_exceptions false, bad input comes back as a discarded value instead of a throw; with
// strict false, bytes after the first item are ignored.
std::optional<json> parse_cbor(ByteView bytes) {
  json j = json::from_cbor(bytes.begin(), bytes.end(), /*strict=*/false,
                           /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<Bytes> binary_at(const json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_binary()) return std::nullopt;
  const auto& b = it->get_binary();
  return Bytes(b.begin(), b.end());
}

std::optional<uint64_t> uint_at(const json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// The major type goes in the top three bits. The low five bits hold the value itself when it is
// below 24, or 24/25/26/27 to announce a 1-, 2-, 4- or 8-byte big-endian value that follows.
// Example: major 0 with v = 500 writes 0x19 0x01 0xF4.
void put_head(Bytes& out, uint8_t major, uint64_t v) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  int n = 0;
  if (v < 24) {
    out.push_back(static_cast<uint8_t>(m | v));
    return;
  } else if (v <= 0xFF) {
    out.push_back(m | 24);
    n = 1;
  } else if (v <= 0xFFFF) {
    out.push_back(m | 25);
    n = 2;
  } else if (v <= 0xFFFFFFFF) {
    out.push_back(m | 26);
    n = 4;
  } else {
    out.push_back(m | 27);
    n = 8;
  }
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Writes a map head with the entry count, then key and value heads in turn, keeping the given
// order; duplicate keys are written as given. {{0, 7}} becomes A1 00 07.
Bytes cbor_uint_map(std::span<const std::pair<uint64_t, uint64_t>> entries) {
  Bytes out;
  put_head(out, 5, entries.size());
  for (const auto& [k, v] : entries) {
    put_head(out, 0, k);
    put_head(out, 0, v);
  }
  return out;
}

// Returns the value of the first entry whose key matches and reads nothing after it. A non-map
// start, a non-unsigned key or value, a reserved length code or a truncated head before the match
// all give nullopt, as does an absent key.
std::optional<uint64_t> cbor_uint_map_get(ByteView block, uint64_t key) {
  // Integer keys are not JSON object keys; read the block as a sequence of heads instead.
  size_t i = 0;
  auto head = [&](uint8_t want_major) -> std::optional<uint64_t> {
    if (i >= block.size() || (block[i] >> 5) != want_major) return std::nullopt;
    const uint8_t info = block[i++] & 0x1F;
    if (info < 24) return info;
    const int n = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
    // After i++, i is at most block.size(), so size - i cannot wrap; writing it this way also
    // avoids computing i + n.
    if (n == 0 || block.size() - i < static_cast<size_t>(n)) return std::nullopt;
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | block[i++];
    return v;
  };
  auto count = head(5);
  if (!count) return std::nullopt;
  for (uint64_t e = 0; e < *count; ++e) {
    auto k = head(0);
    auto v = head(0);
    if (!k || !v) return std::nullopt;
    if (*k == key) return v;
  }
  return std::nullopt;
}

// All nine keys must be present, with gid and pl as CBOR byte strings and the rest as unsigned
// integers; a missing or mistyped field yields nullopt, and extra keys are ignored.
std::optional<Envelope> read_envelope(ByteView frame) {
  auto j = parse_cbor(frame);
  if (!j || !j->is_object()) return std::nullopt;
  Envelope e;
  auto gid = binary_at(*j, "gid");
  auto pl = binary_at(*j, "pl");
  auto v = uint_at(*j, "v");
  auto ep = uint_at(*j, "ep");
  auto tid = uint_at(*j, "tid");
  auto st = uint_at(*j, "st");
  auto sid = uint_at(*j, "sid");
  auto fl = uint_at(*j, "fl");
  auto seq = uint_at(*j, "seq");
  if (!gid || !pl || !v || !ep || !tid || !st || !sid || !fl || !seq) return std::nullopt;
  e.version = *v;
  e.group_id = std::move(*gid);
  e.epoch = *ep;
  e.transition_id = *tid;
  e.stream_type = *st;
  e.stream_id = *sid;
  e.flags = *fl;
  e.seq = *seq;
  e.payload = std::move(*pl);
  return e;
}

}  // namespace zerv::sim
