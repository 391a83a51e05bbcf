#pragma once
// Reading one FlatBuffers table from untrusted bytes: the root and every field are checked with
// the library's verifier before they are read, so no offset can lead outside the buffer.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace zerv::fbs {

// This thread's builder, cleared, so encoders reuse its memory instead of allocating per record.
flatbuffers::FlatBufferBuilder& thread_builder();
// A copy of the finished buffer; a builder that grew large gives its memory back.
Bytes take_finished(flatbuffers::FlatBufferBuilder& b);

class TableReader {
 public:
  explicit TableReader(ByteView bytes);
  // It may read from its own copy of the bytes, which must not be shared or moved.
  TableReader(const TableReader&) = delete;
  TableReader& operator=(const TableReader&) = delete;

  // Checks the buffer size, the root offset and the root table's vtable. The diagnostic names the
  // root type and the step that failed.
  Result<void> open_root(std::string_view root_type);

  // A scalar field (absent: `out` keeps its default). False when its slot lies outside the buffer.
  template <class T>
  bool scalar(flatbuffers::voffset_t slot, T& out) const {
    if (!table_->VerifyField<T>(verifier_, slot, sizeof(T))) return false;
    out = table_->GetField<T>(slot, out);
    return true;
  }

  // A [ubyte] field (absent: `out` is left empty). False when its offset or length leads outside.
  bool bytes(flatbuffers::voffset_t slot, Bytes& out) const;

 private:
  Bytes copy_;  // the bytes, when they do not start at an aligned address
  ByteView bytes_;
  flatbuffers::Verifier verifier_;
  const flatbuffers::Table* table_ = nullptr;
};

}  // namespace zerv::fbs
