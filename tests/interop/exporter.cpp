// Test-only reader of a participant's exporter: the public interface has no exporter function, so
// the interop script hands this program a state blob saved with zerv_mls_export_state and it
// prints, from the participant rebuilt out of that blob, the epoch and the 32-byte "zerv/audio"
// exporter secret (empty context) in hex: "<epoch> <hex>".
//
// It links its own copy of the library code, so it reads nothing but the blob: every group
// operation in the script still goes through the shared library and its C interface.

#include <cstdio>

#include "base/bytes.h"
#include "mls/participant.h"

int main() {
  // The blob holds the group's secrets: read it straight into wiping storage.
  zerv::SecretBytes state;
  uint8_t chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) {
    state.insert(state.end(), chunk, chunk + n);
  }
  zerv::secure_wipe(chunk, sizeof chunk);
  auto restored = zerv::mls::MlsParticipant::restore_state(state);
  if (!restored) {
    std::fprintf(stderr, "restore: %s\n", restored.error().message.c_str());
    return 1;
  }
  constexpr uint8_t kAudio = 1;
  auto key = restored->stream_key(kAudio);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().message.c_str());
    return 1;
  }
  std::printf("%llu %s\n", static_cast<unsigned long long>(restored->epoch()),
              zerv::to_hex(*key).c_str());
  return 0;
}
