#include "sim/payload.h"

#include <cstring>
#include <nlohmann/json.hpp>

namespace zerv::sim {
namespace {

using nlohmann::json;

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

std::optional<Bytes> opus_from_cbor(ByteView payload) {
  auto j = parse_cbor(payload);
  if (!j || !j->is_object()) return std::nullopt;
  return binary_at(*j, "opus");
}

// proto3 wire: field 5, length-delimited; absent means empty.
std::optional<Bytes> opus_from_protobuf(ByteView p) {
  size_t i = 0;
  auto varint = [&]() -> std::optional<uint64_t> {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (i >= p.size()) return std::nullopt;
      const uint8_t b = p[i++];
      v |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  };
  Bytes opus;
  while (i < p.size()) {
    auto key = varint();
    if (!key) return std::nullopt;
    const uint64_t field = *key >> 3;
    switch (*key & 7) {
      case 0:
        if (!varint()) return std::nullopt;
        break;
      case 1:
        if (p.size() - i < 8) return std::nullopt;
        i += 8;
        break;
      case 5:
        if (p.size() - i < 4) return std::nullopt;
        i += 4;
        break;
      case 2: {
        auto len = varint();
        if (!len || *len > p.size() - i) return std::nullopt;
        if (field == 5) opus.assign(p.begin() + i, p.begin() + i + *len);
        i += *len;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return opus;
}

template <typename T>
std::optional<T> read_le(ByteView p, size_t at) {
  if (at > p.size() || p.size() - at < sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, p.data() + at, sizeof(T));
  return v;
}

// FlatBuffers: root table, its vtable, then field 4 as a vector of bytes.
std::optional<Bytes> opus_from_flatbuffers(ByteView p) {
  auto root = read_le<uint32_t>(p, 0);
  if (!root) return std::nullopt;
  const size_t table = *root;
  auto back = read_le<int32_t>(p, table);
  if (!back) return std::nullopt;
  const int64_t vtable = static_cast<int64_t>(table) - *back;
  if (vtable < 0 || static_cast<uint64_t>(vtable) >= p.size()) return std::nullopt;
  auto vt_size = read_le<uint16_t>(p, static_cast<size_t>(vtable));
  if (!vt_size) return std::nullopt;
  constexpr size_t kOpusSlot = 4 + 2 * 4;
  if (*vt_size < kOpusSlot + 2) return Bytes{};
  auto field = read_le<uint16_t>(p, static_cast<size_t>(vtable) + kOpusSlot);
  if (!field) return std::nullopt;
  if (*field == 0) return Bytes{};
  const size_t slot = table + *field;
  auto to_vector = read_le<uint32_t>(p, slot);
  if (!to_vector) return std::nullopt;
  const size_t vector = slot + *to_vector;
  auto len = read_le<uint32_t>(p, vector);
  if (!len || *len > p.size() - vector - 4) return std::nullopt;
  return Bytes(p.begin() + vector + 4, p.begin() + vector + 4 + *len);
}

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

std::optional<Bytes> opus_of(ByteView payload, uint8_t format) {
  switch (format) {
    case 1:
      return opus_from_protobuf(payload);
    case 2:
      return opus_from_flatbuffers(payload);
    default:
      return opus_from_cbor(payload);
  }
}

Bytes cbor_uint_map(std::span<const std::pair<uint64_t, uint64_t>> entries) {
  Bytes out;
  put_head(out, 5, entries.size());
  for (const auto& [k, v] : entries) {
    put_head(out, 0, k);
    put_head(out, 0, v);
  }
  return out;
}

std::optional<uint64_t> cbor_uint_map_get(ByteView block, uint64_t key) {
  // Integer keys are not JSON object keys; read the block as a sequence of heads instead.
  size_t i = 0;
  auto head = [&](uint8_t want_major) -> std::optional<uint64_t> {
    if (i >= block.size() || (block[i] >> 5) != want_major) return std::nullopt;
    const uint8_t info = block[i++] & 0x1F;
    if (info < 24) return info;
    const int n = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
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
