// Fuzz target for media frame decryption and the frame header codec.
//
// Build: configure with clang-19 and -DZERV_SANITIZE=ON -DZERV_FUZZ=ON; the target is fuzz_sframe.
//
// Hostile frames may cost work but must never change a session: nothing the fuzzer makes can
// authenticate, so the session must stay without KIDs. Every header read back re-encodes to a
// header that reads the same, and a canonical header is exactly what the encoder writes.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "sframe/header.h"
#include "sframe/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zerv::sframe;
  const zerv::ByteView in(data, size);

  if (const auto h = decode_header(in)) {
    if (h->size > size || h->size > kMaxHeaderSize) std::abort();
    const EncodedHeader again = encode_header(h->kid, h->ctr);
    const auto back = decode_header(again.view());
    if (!back || back->kid != h->kid || back->ctr != h->ctr || back->size != again.size ||
        !back->canonical) {
      std::abort();
    }
    // The canonical form is exactly what the encoder writes.
    if (h->canonical && !std::equal(again.view().begin(), again.view().end(), data)) std::abort();
  }

  // The first byte, when present, says how much of the rest is metadata.
  const size_t metadata_len = size == 0 ? 0 : data[0] % (size);
  const zerv::ByteView metadata = in.subspan(size == 0 ? 0 : 1, metadata_len);
  const zerv::ByteView frame = in.subspan(size == 0 ? 0 : 1 + metadata_len);
  static const zerv::SecretBytes kBaseKey(kBaseKeySize, 0x42);
  for (uint8_t code : {0, 1}) {
    SframeSession session(kBaseKey, 0, *suite_from_code(code));
    if (session.decrypt(frame, metadata) || session.known_kids() != 0) std::abort();
  }
  return 0;
}
