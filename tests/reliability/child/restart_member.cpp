// A member restarted in a fresh process: restores a saved state, checks that it can send nothing
// under the keys of that state, renews its keys with an update of its own, and then sends. Every
// frame and SFrame ciphertext it puts out is written to the output file as a (key, nonce) record,
// so the test that started it can pool them with its own.
//
// restart_member <state file> <member id> <output file>; exits 0 when every step went as expected.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "mls/participant.h"
#include "reliability/nonce_ledger.h"
#include "zerv_stack.h"

namespace {

using zerv::Bytes;

std::string last_error() {
  char* s = zerv_last_error();
  std::string out = s != nullptr ? s : "";
  zerv_string_free(s);
  return out;
}

Bytes take(ZervBuffer b) {
  Bytes out;
  if (b.data != nullptr) out.assign(b.data, b.data + b.len);
  zerv_buffer_free(b);
  return out;
}

constexpr std::string_view kLabel = "restart media";

int run(const char* state_path, uint32_t member_id, std::ofstream& out) {
  std::ifstream in(state_path, std::ios::binary);
  const Bytes state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const uint32_t mls = zerv_mls_restore_state(state.data(), state.size());
  if (mls == 0) {
    out << "FAIL restore: " << last_error() << "\n";
    return 1;
  }
  Bytes gid(16);
  zerv_mls_group_id(mls, gid.data());
  const uint32_t node = zerv_node_create(member_id, gid.data());
  zerv_node_bootstrap_joiner(node, zerv_mls_epoch(mls), 0);
  zerv_string_free(zerv_node_drain_events(node));
  const uint32_t audio = vokt_client_create();
  const auto* label = reinterpret_cast<const uint8_t*>(kLabel.data());
  const uint8_t opus[] = {0xF8, 0xFF, 0xFE};

  // Under the restored keys: nothing is sealed.
  int failures = 0;
  auto expect_refused = [&](bool sent, const char* what) {
    const std::string why = last_error();
    const bool restored = why.find(zerv::mls::kRestoredSendText) != std::string::npos;
    out << (sent || !restored ? "FAIL " : "refused ") << what << ": " << why << "\n";
    failures += sent || !restored;
  };
  expect_refused(
      !take(vokt_client_send(audio, node, mls, 0, member_id, 0, opus, sizeof opus, 0)).empty(),
      "audio");
  expect_refused(!take(zerv_node_send_control(node, mls, 0, 9, 0, 0, nullptr, 0)).empty(),
                 "control");
  const uint32_t session = zerv_sframe_session_create(mls, 0, label, kLabel.size());
  expect_refused(
      zerv_sframe_encryptor_create(mls, session, member_id, 0, label, kLabel.size()) != 0,
      "sframe encryptor");

  // The update of its own, applied: fresh keys that no other copy of this state holds.
  if (take(zerv_mls_update(mls)).empty() || !zerv_mls_finalize_commit(mls)) {
    out << "FAIL update: " << last_error() << "\n";
    return 1;
  }
  zerv_node_apply_transition(node, zerv_node_last_transition_id(node) + 1);
  for (int i = 0; i < 3; ++i) {
    const Bytes sent =
        take(vokt_client_send(audio, node, mls, 0, member_id, 960u * i, opus, sizeof opus, 0));
    if (sent.size() <= 4) {
      out << "FAIL audio after update: " << last_error() << "\n";
      return 1;
    }
    out << zerv::testing::frame_key_nonce(mls, zerv::ByteView(sent).subspan(4)) << "\n";
  }
  const uint32_t fresh_session = zerv_sframe_session_create(mls, 0, label, kLabel.size());
  const uint32_t encryptor =
      zerv_sframe_encryptor_create(mls, fresh_session, member_id, 0, label, kLabel.size());
  for (int i = 0; i < 3 && encryptor != 0; ++i) {
    const Bytes ct = take(zerv_sframe_encrypt(encryptor, opus, sizeof opus, nullptr, 0));
    out << zerv::testing::sframe_key_nonce(
               mls, zerv::ByteView(reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size()),
               0, ct)
        << "\n";
  }
  if (encryptor == 0) {
    out << "FAIL sframe after update: " << last_error() << "\n";
    return 1;
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: restart_member <state file> <member id> <output file>\n");
    return 2;
  }
  std::ofstream out(argv[3]);
  return run(argv[1], static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)), out);
}
