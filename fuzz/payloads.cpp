// Fuzz target for the audio, signal and text payload decoders in their three encodings, and for
// the argument-block check of signals.
//
// Build: configure with clang-19 and -DZERV_SANITIZE=ON -DZERV_FUZZ=ON; the target is fuzz_payloads.
//
// Besides "no crash", every accepted record must survive a round trip through its encoder in the
// same format, and the clients must answer every input with a JSON result.

#include <cstdint>
#include <cstdlib>

#include "druv/client.h"
#include "druv/message.h"
#include "myrk/args_schema.h"
#include "myrk/client.h"
#include "myrk/signal.h"
#include "vokt/client.h"
#include "vokt/payload.h"

namespace {

template <class Decode, class Encode>
void round_trip(zerv::ByteView in, zerv::wire::PayloadFormat f, Decode decode, Encode encode) {
  auto r = decode(in, f);
  if (!r) return;
  auto again = decode(encode(*r, f), f);
  if (!again || !(*again == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the format; the rest is the payload.
  const auto f = zerv::wire::payload_format(data[0] % 3);
  const zerv::ByteView in(data + 1, size - 1);

  round_trip(in, f, zerv::vokt::decode_payload, zerv::vokt::encode_payload);
  round_trip(in, f, zerv::myrk::decode_signal, zerv::myrk::encode_signal);
  round_trip(in, f, zerv::druv::decode_message, zerv::druv::encode_message);
  (void)zerv::myrk::check_args(zerv::myrk::SignalType::kRoleChange, in);

  static zerv::vokt::VoktClient audio;
  static zerv::myrk::MyrkClient signals;
  static zerv::druv::DruvClient texts;
  for (const std::string& json :
       {audio.accept(1, in, f), signals.accept(1, in, f), texts.accept(1, in, f)}) {
    if (json.empty() || json.front() != '{' || json.back() != '}') std::abort();
  }
  return 0;
}
