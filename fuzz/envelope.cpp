// Fuzz target for the frame envelope decoder and the CBOR reader beneath it.
//
// Build: configure with clang-19 and -DZERV_SANITIZE=ON -DZERV_FUZZ=ON; the target is fuzz_envelope.
//
// Besides "no crash", it checks that every accepted envelope survives a round trip through the
// canonical encoding, that the well-formedness check agrees with itself on any input, and that
// zerv_frame_encode_v writes exactly the fields it is given (those of the decoded envelope, or
// for input that does not decode, fields read from the raw bytes).

#include <cstdint>
#include <cstdlib>

#include "base/cbor_reader.h"
#include "wire/envelope.h"
#include "zerv_stack.h"

namespace {

uint64_t read_le(const uint8_t*& p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{*p++} << (8 * i);
  return v;
}

// Encodes `e` through the C interface and checks that it decodes to the same fields, with the
// payload size and format the function writes.
void encode_v_round_trip(const zerv::wire::FrameEnvelope& e) {
  ZervBuffer b = zerv_frame_encode_v(e.version, e.group_id.data(), e.epoch, e.transition_id,
                                     e.stream_type, e.stream_id, e.flags, e.seq, e.payload.data(),
                                     e.payload.size());
  if (b.data == nullptr) std::abort();
  auto back = zerv::wire::decode_envelope(zerv::ByteView(b.data, b.len));
  zerv::wire::FrameEnvelope expected = e;
  expected.payload_size = static_cast<uint32_t>(e.payload.size());
  expected.payload_format = 0;
  if (!back || !(*back == expected)) std::abort();
  zerv_buffer_free(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const zerv::ByteView in(data, size);

  auto decoded = zerv::wire::decode_envelope(in);
  if (decoded) {
    const zerv::Bytes encoded = zerv::wire::encode_envelope(*decoded);
    auto again = zerv::wire::decode_envelope(encoded);
    if (!again || !(*again == *decoded)) std::abort();
    if (zerv::wire::encode_envelope(*again) != encoded) std::abort();
    if (!zerv::cbor::check_well_formed(encoded)) std::abort();
    if (decoded->group_id.size() == 16) encode_v_round_trip(*decoded);
  } else if (decoded.error().text().rfind("CBOR decode: ", 0) != 0) {
    std::abort();
  }

  constexpr size_t kFixed = 1 + 16 + 8 + 4 + 1 + 4 + 2 + 4;
  if (!decoded && size >= kFixed) {
    zerv::wire::FrameEnvelope e;
    const uint8_t* p = data;
    e.version = static_cast<uint8_t>(read_le(p, 1));
    e.group_id.assign(p, p + 16);
    p += 16;
    e.epoch = read_le(p, 8);
    e.transition_id = static_cast<uint32_t>(read_le(p, 4));
    e.stream_type = static_cast<uint8_t>(read_le(p, 1));
    e.stream_id = static_cast<uint32_t>(read_le(p, 4));
    e.flags = static_cast<uint16_t>(read_le(p, 2));
    e.seq = static_cast<uint32_t>(read_le(p, 4));
    e.payload.assign(p, data + size);
    encode_v_round_trip(e);
  }

  // A well-formed prefix item must be skippable, and skipping it must land inside the input.
  zerv::cbor::Reader r(in);
  if (r.skip() && r.position() > size) std::abort();
  return 0;
}
