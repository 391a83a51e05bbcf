#pragma once
// The three encodings of an application payload, made from the record's field table
// (base/record_codec.h). CBOR and Protobuf come from the table alone; FlatBuffers reads through
// the table's vtable slots and writes with the record's own builder, since the byte layout is
// the one flatc's generated code chooses.
//
// Beyond record::Field tables, a payload table has
//   static Bytes encode_flatbuffers(const Record&);
//   static CodecError flatbuffers_field_error();   // a field that points outside the buffer
// and, for a record that states the length of its byte string,
//   static constexpr auto kLength = std::pair{&Record::length_member, &Record::bytes_member};
// whose disagreement after decoding is the length-mismatch failure in every encoding.

#include <concepts>
#include <utility>

#include "base/bytes.h"
#include "base/flatbuffers_table.h"
#include "base/record_codec.h"
#include "wire/codec_error.h"
#include "wire/payload_format.h"

namespace zerv::wire {

template <class Table>
struct PayloadCodec {
  using Record = typename Table::Record;

  static Bytes encode(const Record& r, PayloadFormat format) {
    switch (format) {
      case PayloadFormat::kProtobuf:
        return record::encode_protobuf<Table>(r);
      case PayloadFormat::kFlatbuffers:
        return Table::encode_flatbuffers(r);
      case PayloadFormat::kCbor:
        break;
    }
    return record::encode_cbor<Table>(r);
  }

  // Fails with the decode kind (the encoding's diagnostic), the table's FlatBuffers field error,
  // or the length-mismatch kind.
  static CodecResult<Record> decode(ByteView bytes, PayloadFormat format) {
    Record r;
    switch (format) {
      case PayloadFormat::kProtobuf:
        if (auto ok = record::decode_protobuf<Table>(bytes, r); !ok)
          return decode_failure(ok.error());
        break;
      case PayloadFormat::kFlatbuffers:
        if (auto ok = decode_flatbuffers(bytes, r); !ok) return std::unexpected(ok.error());
        break;
      case PayloadFormat::kCbor:
        if (auto ok = record::decode_cbor<Table>(bytes, r); !ok) return decode_failure(ok.error());
        break;
    }
    if constexpr (requires { Table::kLength; }) {
      if (r.*Table::kLength.first != (r.*Table::kLength.second).size()) {
        return std::unexpected(CodecError::length_mismatch());
      }
    }
    return r;
  }

 private:
  static CodecResult<void> decode_flatbuffers(ByteView bytes, Record& r) {
    fbs::TableReader t(bytes);
    if (auto ok = t.open_root(Table::kName); !ok) return decode_failure(ok.error());
    const bool fields_ok = record::all_fields<Table>([&](const auto& f) { return read(t, f, r); });
    if (!fields_ok) return std::unexpected(Table::flatbuffers_field_error());
    return {};
  }

  template <class T>
  static bool read(const fbs::TableReader& t, const record::Field<Record, T>& f, Record& r) {
    if constexpr (std::same_as<T, Bytes>) {
      return t.bytes(f.slot, r.*f.member);
    } else {
      return t.scalar(f.slot, r.*f.member);
    }
  }
};

}  // namespace zerv::wire
