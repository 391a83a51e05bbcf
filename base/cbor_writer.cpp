#include "base/cbor_writer.h"

namespace zerv::cbor {

void Writer::head(Major major, uint64_t argument) {
  uint8_t encoded[9];
  out_.insert(out_.end(), encoded, put_head(encoded, major, argument));
}

void Writer::int64(int64_t v) {
  if (v >= 0) {
    uint(static_cast<uint64_t>(v));
  } else {
    // -1 - v without overflow: ~v is exactly that for two's complement values.
    negative(static_cast<uint64_t>(~v));
  }
}

void Writer::bytes(ByteView v) {
  head(Major::kBytes, v.size());
  raw(v);
}

void Writer::text(std::string_view v) {
  head(Major::kText, v.size());
  raw(as_bytes(v));
}

}  // namespace zerv::cbor
