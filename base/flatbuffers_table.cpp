#include "base/flatbuffers_table.h"

#include <cstdint>
#include <string>

namespace zerv::fbs {
namespace {

// The verifier insists (by assertion) on buffers below its maximum size, so larger inputs are
// refused before one is built; an empty span stands in for them.
ByteView verifiable(ByteView bytes) {
  return bytes.size() < FLATBUFFERS_MAX_BUFFER_SIZE ? bytes : ByteView{};
}

// The smallest buffer that can hold a root offset and a table with its vtable.
constexpr size_t kMinBufferSize = [] {
  using flatbuffers::soffset_t;  // the library's macro names them unqualified
  using flatbuffers::uoffset_t;
  return FLATBUFFERS_MIN_BUFFER_SIZE;
}();

// FlatBuffers reads fields in place through typed pointers (up to 8-byte scalars), which is
// undefined off their alignment. A host may hand over bytes at any address, so a buffer that
// does not start 8-aligned is read from an aligned copy.
ByteView aligned(ByteView bytes, Bytes& copy) {
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % 8 == 0) return bytes;
  copy.assign(bytes.begin(), bytes.end());
  return copy;
}

}  // namespace

flatbuffers::FlatBufferBuilder& thread_builder() {
  thread_local flatbuffers::FlatBufferBuilder builder(1024);
  builder.Clear();
  return builder;
}

Bytes take_finished(flatbuffers::FlatBufferBuilder& b) {
  Bytes out(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  // Keep small buffers for the next record; do not hold on to a large frame's memory.
  if (b.GetSize() > 64 * 1024) b.Reset();
  return out;
}

TableReader::TableReader(ByteView bytes)
    : bytes_(aligned(bytes, copy_)),
      verifier_(verifiable(bytes_).data(), verifiable(bytes_).size()) {}

Result<void> TableReader::open_root(std::string_view root_type) {
  auto failure = [&](std::string_view what) {
    return fail("flatbuffers: reading root table `" + std::string(root_type) +
                "`: " + std::string(what));
  };
  if (bytes_.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) return failure("buffer too large");
  if (bytes_.size() < kMinBufferSize) return failure("buffer too short");
  const flatbuffers::uoffset_t root = verifier_.VerifyOffset(0);
  if (root == 0) return failure("root offset out of range");
  const auto* table = reinterpret_cast<const flatbuffers::Table*>(bytes_.data() + root);
  if (!table->VerifyTableStart(verifier_)) return failure("vtable out of range");
  table_ = table;
  return {};
}

bool TableReader::bytes(flatbuffers::voffset_t slot, Bytes& out) const {
  if (!table_->VerifyOffset(verifier_, slot)) return false;
  const auto* v = table_->GetPointer<const flatbuffers::Vector<uint8_t>*>(slot);
  if (v == nullptr) return true;
  if (!verifier_.VerifyVector(v)) return false;
  out.assign(v->begin(), v->end());
  return true;
}

}  // namespace zerv::fbs
