#pragma once
// A record described once, by a table of its fields, and its CBOR and Protobuf codecs made from
// that table. The encoders and the common path of the CBOR decoder are unrolled by the compiler
// over the table, so they cost what hand-written code would, and no field can be left out of one
// encoding and kept in another.
//
// A table is a type with
//   using Record = ...;                           // the record
//   static constexpr std::string_view kName;      // message and root table name, in diagnostics
//   static constexpr std::tuple kFields{record::field(&Record::member, "key", number, "name",
//                                                     slot), ...};
// Field values are unsigned integers of 8, 32 or 64 bits or Bytes; the keys are short texts, the
// numbers 1 to 15 (one-byte Protobuf keys) and the FlatBuffers vtable slots come from flatc.
//
// CBOR: a definite-length map of every field in table order, keys as text, integers in their
// shortest form, Bytes as a definite byte string (also when empty). Decoding follows
// cbor::read_record: any order, unknown keys skipped, every key required, Bytes also accepted as
// an array of u8. Protobuf (proto3): fields in table order, zeros and empty strings left out;
// decoding follows protowire::read_message.

#include <array>
#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/bytes.h"
#include "base/cbor_reader.h"
#include "base/cbor_writer.h"
#include "base/proto_wire.h"
#include "base/result.h"

namespace zerv::record {

template <class R, class T>
struct Field {
  T R::*member;
  std::string_view key;   // CBOR map key
  uint32_t number;        // Protobuf field number
  std::string_view name;  // Protobuf field name
  uint16_t slot;          // FlatBuffers vtable slot
};

template <class R, class T>
requires std::unsigned_integral<T> || std::same_as<T, Bytes>
constexpr Field<R, T> field(T R::*member, std::string_view key, uint32_t number,
                            std::string_view name, uint16_t slot) {
  return {member, key, number, name, slot};
}

namespace detail {

template <class Table>
constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(Table::kFields)>>;

template <class Table, size_t I>
constexpr const auto& kField = std::get<I>(Table::kFields);

template <class Table, size_t I>
using ValueOf =
    std::remove_cvref_t<decltype(std::declval<typename Table::Record&>().*kField<Table, I>.member)>;

template <class Table>
consteval bool well_formed() {
  // The map head, each key's head and each Protobuf key take one byte.
  return kCount<Table> < 24 &&
         std::apply(
             [](const auto&... f) {
               return ((f.key.size() < 24 && f.number >= 1 && f.number <= 15) && ...);
             },
             Table::kFields);
}

// The key of field I as CBOR: a one-byte text head and the key's bytes.
template <class Table, size_t I>
constexpr auto kCborKey = [] {
  constexpr std::string_view key = kField<Table, I>.key;
  std::array<uint8_t, 1 + key.size()> out{};
  out[0] = static_cast<uint8_t>(0x60 | key.size());
  for (size_t i = 0; i < key.size(); ++i) out[1 + i] = static_cast<uint8_t>(key[i]);
  return out;
}();

// Reads a head of `major` with a definite argument, in any width; false for anything else.
inline bool take_cbor_head(const uint8_t*& at, const uint8_t* end, cbor::Major major,
                           uint64_t& argument) {
  if (at == end || (*at >> 5) != static_cast<uint8_t>(major)) return false;
  const uint8_t info = *at & 0x1F;
  if (info < 24) {
    argument = info;
    ++at;
    return true;
  }
  if (info > 27) return false;
  const size_t follow = size_t{1} << (info - 24);
  if (static_cast<size_t>(end - at) <= follow) return false;
  uint64_t v = 0;
  for (size_t i = 1; i <= follow; ++i) v = v << 8 | at[i];
  argument = v;
  at += 1 + follow;
  return true;
}

template <class T>
size_t cbor_value_size(const T& v) {
  if constexpr (std::same_as<T, Bytes>) {
    return cbor::head_size(v.size()) + v.size();
  } else {
    return cbor::head_size(v);
  }
}

template <class T>
uint8_t* put_cbor_value(uint8_t* at, const T& v) {
  if constexpr (std::same_as<T, Bytes>) {
    at = cbor::put_head(at, cbor::Major::kBytes, v.size());
    if (!v.empty()) std::memcpy(at, v.data(), v.size());
    return at + v.size();
  } else {
    return cbor::put_head(at, cbor::Major::kUnsigned, v);
  }
}

// The value of field I when it is written the way encode_cbor writes it (any integer width).
template <class Table, size_t I>
bool take_cbor_entry(const uint8_t*& at, const uint8_t* end, typename Table::Record& r) {
  constexpr auto& key = kCborKey<Table, I>;
  if (static_cast<size_t>(end - at) < key.size() || std::memcmp(at, key.data(), key.size()) != 0) {
    return false;
  }
  at += key.size();
  using T = ValueOf<Table, I>;
  auto& out = r.*kField<Table, I>.member;
  uint64_t argument = 0;
  if constexpr (std::same_as<T, Bytes>) {
    if (!take_cbor_head(at, end, cbor::Major::kBytes, argument)) return false;
    if (argument > static_cast<size_t>(end - at)) return false;
    out.assign(at, at + argument);
    at += argument;
  } else {
    if (!take_cbor_head(at, end, cbor::Major::kUnsigned, argument)) return false;
    if (argument > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(argument);
  }
  return true;
}

template <class Table, size_t I>
cbor::Field cbor_field(typename Table::Record& r) {
  auto& out = r.*kField<Table, I>.member;
  if constexpr (std::same_as<ValueOf<Table, I>, Bytes>) {
    return cbor::byte_string_field(kField<Table, I>.key, out);
  } else {
    return cbor::field(kField<Table, I>.key, out);
  }
}

template <class Table, size_t I>
size_t proto_size(const typename Table::Record& r) {
  const auto& v = r.*kField<Table, I>.member;
  if constexpr (std::same_as<ValueOf<Table, I>, Bytes>) {
    return v.empty() ? 0 : 1 + protowire::varint_size(v.size()) + v.size();
  } else {
    return v == 0 ? 0 : 1 + protowire::varint_size(v);
  }
}

template <class Table, size_t I>
uint8_t* put_proto_field(uint8_t* at, const typename Table::Record& r) {
  constexpr uint32_t number = kField<Table, I>.number;
  const auto& v = r.*kField<Table, I>.member;
  if constexpr (std::same_as<ValueOf<Table, I>, Bytes>) {
    if (v.empty()) return at;
    *at++ = static_cast<uint8_t>(number << 3 | 2);
    at = protowire::put_varint(at, v.size());
    std::memcpy(at, v.data(), v.size());
    return at + v.size();
  } else {
    if (v == 0) return at;
    *at++ = static_cast<uint8_t>(number << 3);
    return protowire::put_varint(at, v);
  }
}

// The codecs over the fields I... of the table.
template <class Table, class = std::make_index_sequence<kCount<Table>>>
struct Codec;

// Each is a function of its own (not inlined), so a caller that switches between encodings
// reaches each by a plain jump.
template <class Table, size_t... I>
struct Codec<Table, std::index_sequence<I...>> {
  using Record = typename Table::Record;
  static_assert(well_formed<Table>());

  [[gnu::noinline]] static Bytes encode_cbor(const Record& r) {
    const size_t size =
        1 + ((kCborKey<Table, I>.size() + cbor_value_size(r.*kField<Table, I>.member)) + ...);
    Bytes out(size);
    uint8_t* at = cbor::put_head(out.data(), cbor::Major::kMap, sizeof...(I));
    ((std::memcpy(at, kCborKey<Table, I>.data(), kCborKey<Table, I>.size()),
      at = put_cbor_value(at + kCborKey<Table, I>.size(), r.*kField<Table, I>.member)),
     ...);
    if (at != out.data() + out.size()) std::abort();  // the size and the writes disagree
    return out;
  }

  [[gnu::noinline]] static Result<void> decode_cbor(ByteView in, Record& r) {
    const uint8_t* at = in.data();
    const uint8_t* end = at + in.size();
    if (at != end && *at == (0xA0 | sizeof...(I))) {
      ++at;
      if ((take_cbor_entry<Table, I>(at, end, r) && ...)) return {};
      r = Record{};
    }
    const cbor::Field fields[] = {cbor_field<Table, I>(r)...};
    cbor::Reader reader(in);
    return cbor::read_record(reader, fields);
  }

  [[gnu::noinline]] static Bytes encode_protobuf(const Record& r) {
    Bytes out((proto_size<Table, I>(r) + ...));
    uint8_t* at = out.data();
    ((at = put_proto_field<Table, I>(at, r)), ...);
    if (at != out.data() + out.size()) std::abort();  // the size and the writes disagree
    return out;
  }

  [[gnu::noinline]] static Result<void> decode_protobuf(ByteView in, Record& r) {
    const protowire::Field fields[] = {protowire::field(
        kField<Table, I>.number, kField<Table, I>.name, r.*kField<Table, I>.member)...};
    return protowire::read_message(in, Table::kName, fields);
  }
};

}  // namespace detail

template <class Table>
Bytes encode_cbor(const typename Table::Record& r) {
  return detail::Codec<Table>::encode_cbor(r);
}

// Decodes into `r`, which the caller passes in its default state. The common case, the map as
// encode_cbor writes it, is read straight through; any other input goes through read_record,
// which gives the same record and every diagnostic. Both passes are linear in the input.
template <class Table>
Result<void> decode_cbor(ByteView in, typename Table::Record& r) {
  return detail::Codec<Table>::decode_cbor(in, r);
}

template <class Table>
Bytes encode_protobuf(const typename Table::Record& r) {
  return detail::Codec<Table>::encode_protobuf(r);
}

// Decodes into `r`, which the caller passes in its default state; the failure text is the full
// diagnostic of protowire::read_message.
template <class Table>
Result<void> decode_protobuf(ByteView in, typename Table::Record& r) {
  return detail::Codec<Table>::decode_protobuf(in, r);
}

// True when `f` returns true for every field of the table, called in table order until one
// returns false.
template <class Table, class F>
bool all_fields(F&& f) {
  return std::apply([&](const auto&... field) { return (f(field) && ...); }, Table::kFields);
}

}  // namespace zerv::record
