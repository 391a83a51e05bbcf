// Fuzz target for the entry points that only reach their deep paths inside a real group: a frame
// on a member's node, an MLS message for the member's epoch, an SFrame ciphertext for a session
// of that epoch. Each input carries the member's saved state, so inputs taken from real traffic
// (tools/seed_corpus.cpp) decrypt and authenticate, and mutations land past the key checks.
//
// Build: configure with clang-19 and -DZERV_SANITIZE=ON -DZERV_FUZZ=ON; the target is
// fuzz_session.
//
// Input: one byte picking the entry point, the state's length (u32 little-endian), the state,
// then the rest:
//   0  a frame for zerv_node_on_wire (twice: the second time it is a replay); each delivered
//      payload goes on to the client of its stream type
//   1  a message for zerv_mls_process_message; a held commit is then applied
//   2  suite byte, label length byte, label, metadata length byte, metadata, then an SFrame
//      ciphertext for zerv_sframe_decrypt (twice: the second time it is a replay)

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "mls/participant.h"
#include "stack-ffi/registry.h"
#include "zerv_stack.h"

namespace {

// The receiving node's member id (the largest allowed); real senders use small ids.
constexpr uint32_t kReceiverId = 42949672u;

struct Reader {
  const uint8_t* p;
  size_t left;

  size_t take_len(size_t width) {
    size_t n = 0;
    for (size_t i = 0; i < width && left > 0; ++i, ++p, --left) n |= size_t{*p} << (8 * i);
    return n;
  }
  const uint8_t* take(size_t& n) {
    if (n > left) n = left;
    const uint8_t* at = p;
    p += n;
    left -= n;
    return at;
  }
};

void check_object(char* json) {
  if (json == nullptr) std::abort();
  const std::string_view s(json);
  if (s.empty() || s.front() != '{' || s.back() != '}') std::abort();
  zerv_string_free(json);
}

// The string value of `"key":"…"` in `json` from `from` on, or empty.
std::string_view string_field(std::string_view json, std::string_view key, size_t from) {
  const std::string pattern = "\"" + std::string(key) + "\":\"";
  const size_t at = json.find(pattern, from);
  if (at == std::string_view::npos) return {};
  const size_t start = at + pattern.size();
  const size_t end = json.find('"', start);
  return end == std::string_view::npos ? std::string_view{} : json.substr(start, end - start);
}

// Hands every delivered payload to the client of its stream type, as a host does.
void deliver_payloads(std::string_view events, uint64_t epoch) {
  static const uint32_t audio = vokt_client_create();
  static const uint32_t signals = myrk_client_create();
  static const uint32_t texts = druv_client_create();
  for (size_t at = events.find("\"payload_received\""); at != std::string_view::npos;
       at = events.find("\"payload_received\"", at + 1)) {
    const std::string_view type = string_field(events, "stream_type", at);
    const auto plaintext = zerv::base64::decode(string_field(events, "plaintext_b64", at));
    const size_t codec_at = events.find("\"codec\":", at);
    if (!plaintext || codec_at == std::string_view::npos) std::abort();
    const auto codec = static_cast<uint8_t>(std::atoi(events.data() + codec_at + 8));
    const uint8_t* data = plaintext->data();
    const size_t len = plaintext->size();
    if (type == "audio") check_object(vokt_client_accept(audio, epoch, data, len, codec));
    if (type == "signal") check_object(myrk_client_accept(signals, epoch, data, len, codec));
    if (type == "text") check_object(druv_client_accept(texts, epoch, data, len, codec));
  }
}

void on_wire(uint32_t mls, const uint8_t* frame, size_t len) {
  uint8_t group_id[16];
  if (!zerv_mls_group_id(mls, group_id)) std::abort();
  const uint32_t node = zerv_node_create(kReceiverId, group_id);
  if (node == 0 || !zerv_node_bootstrap_joiner(node, zerv_mls_epoch(mls), 0)) std::abort();
  zerv_string_free(zerv_node_drain_events(node));
  for (int i = 0; i < 2; ++i) {
    char* events = zerv_node_on_wire(node, mls, frame, len);
    const std::string_view json(events);
    if (json.empty() || json.front() != '[' || json.back() != ']') std::abort();
    deliver_payloads(json, zerv_node_epoch(node));
    zerv_string_free(events);
  }
  zerv_node_destroy(node);
}

void process(uint32_t mls, const uint8_t* message, size_t len) {
  const uint64_t epoch = zerv_mls_epoch(mls);
  const int32_t kind = zerv_mls_process_message(mls, message, len);
  if (kind == 0 && zerv_mls_epoch(mls) != epoch) std::abort();
  // 1: a held commit; 5: a held commit that removes this member.
  const bool applied = (kind == 1 || kind == 5) && zerv_mls_finalize_commit(mls);
  if (applied && zerv_mls_epoch(mls) != epoch + 1) std::abort();
  // The member list reads the tree the commit left; a removed member lists nobody.
  char* members = zerv_mls_members(mls);
  const std::string_view list(members);
  if (list.empty() || list.front() != '[' || list.back() != ']' ||
      (applied && (kind == 5) != (list == "[]"))) {
    std::abort();
  }
  zerv_string_free(members);
}

void decrypt(uint32_t mls, Reader in) {
  const uint8_t suite = in.take_len(1) & 1;
  size_t label_len = in.take_len(1);
  const uint8_t* label = in.take(label_len);
  size_t metadata_len = in.take_len(1);
  const uint8_t* metadata = in.take(metadata_len);
  const uint32_t session = zerv_sframe_session_create(mls, suite, label, label_len);
  if (session == 0) return;  // a label that is not UTF-8
  uint32_t sender = 0;
  ZervBuffer first = zerv_sframe_decrypt(session, in.p, in.left, metadata, metadata_len, &sender);
  ZervBuffer again = zerv_sframe_decrypt(session, in.p, in.left, metadata, metadata_len, nullptr);
  if (again.data != nullptr) std::abort();  // a frame opens once
  zerv_buffer_free(first);
  zerv_buffer_free(again);
  zerv_sframe_session_free(session);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Reader in{data + 1, size - 1};
  size_t state_len = in.take_len(4);
  const uint8_t* state = in.take(state_len);
  const uint32_t mls = zerv_mls_restore_state(state, state_len);
  if (mls == 0) return 0;
  // Each input's state is restored once and only receives here, so the restore rules (which
  // refuse data frames to a restored member) would only hide the paths behind them.
  if (auto member = zerv::ffi::registry<zerv::mls::MlsParticipant>().lookup(mls)) {
    std::lock_guard lock(member->mutex);
    member->object.treat_as_sole_copy();
  }
  switch (data[0] % 3) {
    case 0:
      on_wire(mls, in.p, in.left);
      break;
    case 1:
      process(mls, in.p, in.left);
      break;
    case 2:
      decrypt(mls, in);
      break;
  }
  zerv_mls_destroy(mls);
  return 0;
}
