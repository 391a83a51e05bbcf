/*
 * Implements the audio client's send and receive paths. Both prepare_send and judge first call
 * advance_epoch, which prunes expired history. On an epoch change it moves a non-empty receive
 * table into history with a grace deadline and restarts the send counters. judge decodes the
 * payload, bounds the frame size, picks a receive table by key phase through table_for, caps the
 * number of distinct sources and compares the sequence with that source's high mark. accept wraps
 * judge into a compact JSON object built by to_json.
 */
#include "vokt/client.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/json_writer.h"

namespace zerv::vokt {
namespace {

// The result object; absent members are null.
struct Outcome {
  // Members left unset are written as JSON null by to_json, so every key appears in every result.
  std::string_view status;
  std::optional<uint32_t> source = {};
  std::optional<uint32_t> seq = {};
  std::optional<uint64_t> bytes = {};
  std::optional<std::string> opus_b64 = {};
  std::optional<std::string_view> reason = {};
};

std::string to_json(const Outcome& o) {
  json::Writer w;
  // Writes the key, then the value or null; the uint32_t members convert to this
  // optional<uint64_t> parameter.
  auto number = [&w](std::string_view key, std::optional<uint64_t> v) {
    w.key(key);
    v ? w.uint(*v) : w.null();
  };
  w.begin_object();
  w.key("status").string(o.status);
  number("source", o.source);
  number("seq", o.seq);
  number("bytes", o.bytes);
  w.key("opus_b64");
  o.opus_b64 ? w.string(*o.opus_b64) : w.null();
  w.key("reason");
  o.reason ? w.string(*o.reason) : w.null();
  w.end_object();
  return w.take();
}

}  // namespace

std::string VoktClient::frame_too_large(size_t bytes) {
  return "audio frame of " + std::to_string(bytes) + " bytes too large (at most " +
         std::to_string(kMaxFrameBytes) + ")";
}

std::string VoktClient::error_result(std::string_view reason) {
  return to_json({.status = "error", .reason = reason});
}

VoktClient::VoktClient(MonotonicClock clock)
    : clock_(clock ? std::move(clock) : MonotonicClock(&std::chrono::steady_clock::now)) {}

void VoktClient::reset() {
  has_epoch_ = false;
  epoch_ = 0;
  send_counters_.clear();
  receive_.clear();
  history_.clear();
}

// Expired history goes on every call, even when the epoch is unchanged. An empty receive table is
// not archived. After a change, the send counters start over, so a source's next sequence is 1.
void VoktClient::advance_epoch(uint64_t epoch, TimePoint now) {
  std::erase_if(history_, [now](const Past& p) { return p.expiry <= now; });
  if (has_epoch_ && epoch == epoch_) return;
  if (has_epoch_ && !receive_.empty()) {
    history_.push_back(Past{std::exchange(receive_, {}), epoch_, now + kHistoryGrace});
  }
  send_counters_.clear();
  receive_.clear();
  epoch_ = epoch;
  has_epoch_ = true;
}

VoktClient::Table* VoktClient::table_for(uint32_t key_phase, uint64_t epoch, TimePoint now) {
  // The current epoch is also matched on its low 32 bits only, e.g. epoch 0x100000003 matches key
  // phase 3.
  if (key_phase == static_cast<uint32_t>(epoch)) return &receive_;
  // Key phases carry the low 32 bits of an epoch, so earlier epochs are matched on those bits.
  for (Past& p : history_) {
    if (static_cast<uint32_t>(p.epoch) == key_phase && p.expiry > now) return &p.table;
  }
  return nullptr;
}

Bytes VoktClient::prepare_send(uint64_t epoch, uint32_t media_source_id, uint64_t rtp_timestamp,
                               ByteView opus, wire::PayloadFormat format) {
  advance_epoch(epoch, clock_());
  // The counter is 16 bits: the first send gives 1, and after 65535 it wraps to 0.
  uint16_t& counter = send_counters_[media_source_id];
  counter = static_cast<uint16_t>(counter + 1);
  VoktPayload p{media_source_id, counter, rtp_timestamp, static_cast<uint32_t>(epoch),
                Bytes(opus.begin(), opus.end())};
  return encode_payload(p, format);
}

Result<VoktClient::Judged> VoktClient::judge(uint64_t epoch, ByteView data,
                                              wire::PayloadFormat format) {
  const TimePoint now = clock_();
  advance_epoch(epoch, now);  // even a payload that does not decode moves the client
  auto p = decode_payload(data, format);
  if (!p) return fail("decode: " + p.error().diagnostic);
  if (p->opus_frame.size() > kMaxFrameBytes) return fail(frame_too_large(p->opus_frame.size()));

  Table* table = table_for(p->key_phase, epoch, now);
  if (table == nullptr) {
    return fail("epoch stale: kp=" + std::to_string(p->key_phase) +
                ", expected=" + std::to_string(static_cast<uint32_t>(epoch)));
  }
  // A source already in the table still passes at the cap, so only new sources are refused.
  if (table->size() >= kMaxSources && !table->contains(p->media_source_id)) {
    return fail("too many media sources in this epoch (at most " + std::to_string(kMaxSources) +
                ")");
  }
  // A missing entry counts as 0. Sequence numbers far below the mark are a wrap-around.
  auto [it, inserted] = table->try_emplace(p->media_source_id, 0);
  const uint32_t hw = it->second;
  // With a mark of 10, sequences 8 and 10 are late and 11 is new. With a mark of 40000, sequence 5
  // is 39995 below it, at least kLateWindow (32768), so it counts as a wrap-around and is new.
  const bool late = hw >= p->rtp_sequence && hw - p->rtp_sequence < kLateWindow;
  if (late) {
    if (inserted) table->erase(it);  // a late payload leaves the table as it was
  } else {
    // The mark can move down here when the sequence wrapped.
    it->second = p->rtp_sequence;
  }
  return Judged{late, p->media_source_id, p->rtp_sequence, std::move(p->opus_frame)};
}

std::string VoktClient::accept(uint64_t epoch, ByteView data, wire::PayloadFormat format) {
  auto judged = judge(epoch, data, format);
  if (!judged) return error_result(judged.error().message);
  // bytes is the size of the decoded Opus frame before base64.
  return to_json({.status = judged->late ? "late" : "new",
                  .source = judged->source,
                  .seq = judged->seq,
                  .bytes = judged->opus.size(),
                  .opus_b64 = base64::encode(judged->opus)});
}

}  // namespace zerv::vokt
