// The clients' receive windows under random sequences, each checked step by step against a
// reference model: the text client's (sender, message id) window and the signalling client's
// request-id window (10,000 entries of the current epoch, oldest out first, errors leave the
// window alone), and the audio client's per-source marks with their late window, the epoch
// history and its grace period on a test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "druv/client.h"
#include "druv/message.h"
#include "model/model.h"
#include "myrk/client.h"
#include "myrk/signal.h"
#include "vokt/client.h"
#include "vokt/payload.h"

namespace zerv::model {
namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kWindow = 10000;
const Bytes kGarbage = {0xFF};  // no payload format reads a lone 0xFF

wire::PayloadFormat format_of(uint8_t f) { return static_cast<wire::PayloadFormat>(f); }

// An expected reason ending in "*" is a prefix: the decoders' diagnostics are theirs.
std::optional<std::string> compare(ojson expected, const std::string& actual_text) {
  // The results are compact with their keys in a fixed order, so equal texts settle most steps
  // without parsing.
  if (actual_text == expected.dump()) return std::nullopt;
  ojson actual;
  try {
    actual = ojson::parse(actual_text);
  } catch (const ojson::exception&) {
    return "result is not JSON: " + actual_text;
  }
  if (expected["reason"].is_string() && actual["reason"].is_string()) {
    const std::string want = expected["reason"], got = actual["reason"];
    if (want.ends_with('*') && got.starts_with(want.substr(0, want.size() - 1))) {
      expected["reason"] = got;
    }
  }
  if (expected == actual) return std::nullopt;
  return "result " + actual_text + ", model " + expected.dump();
}

// A window of the most recent keys of one epoch, as the clients' rules describe it.
template <class Key>
struct WindowModel {
  bool has_epoch = false;
  uint64_t epoch = 0;
  std::deque<Key> recent;
  std::set<Key> seen;

  void bind(uint64_t e) {
    if (has_epoch && e == epoch) return;
    recent.clear();
    seen.clear();
    epoch = e;
    has_epoch = true;
  }
  // True when new (and then remembered), false for a duplicate.
  bool offer(const Key& k) {
    if (seen.contains(k)) return false;
    seen.insert(k);
    recent.push_back(k);
    if (recent.size() > kWindow) {
      seen.erase(recent.front());
      recent.pop_front();
    }
    return true;
  }
  void reset() {
    recent.clear();
    seen.clear();
    has_epoch = false;
  }
};

// Operations shared by the two duplicate windows.
struct WindowOp {
  enum Kind { kAccept, kFlood, kSend, kReset };
  Kind kind = kAccept;
  uint64_t epoch = 0;
  uint32_t sender = 0;
  uint64_t id = 0;     // message id or request id; first id of a flood
  uint32_t count = 0;  // kFlood: that many distinct new ids
  int variant = 0;     // which kind of payload (each client has its own list)
  uint8_t format = 0;
};

std::string describe_window_op(const WindowOp& op) {
  switch (op.kind) {
    case WindowOp::kReset:
      return "reset";
    case WindowOp::kSend:
      return "epoch " + std::to_string(op.epoch) + ": send";
    case WindowOp::kFlood:
      return "epoch " + std::to_string(op.epoch) + ": " + std::to_string(op.count) +
             " distinct ids from " + std::to_string(op.id);
    case WindowOp::kAccept:
      break;
  }
  return "epoch " + std::to_string(op.epoch) + ": accept sender " + std::to_string(op.sender) +
         " id " + std::to_string(op.id) + " variant " + std::to_string(op.variant) + " format " +
         std::to_string(op.format);
}

// Epochs, keys and floods that reach every rule: repeats, other senders, epoch changes back and
// forth, and floods up to and past the window so that eviction order shows.
std::vector<WindowOp> generate_window_ops(Rng& rng, int variants) {
  std::vector<WindowOp> ops;
  const size_t length = 5 + rng.below(40);
  // A few sequences fill the window to within a few keys of its size, so that what the keys
  // accepted before are judged on depends on exactly where eviction starts.
  const size_t big_at = rng.chance(6) ? rng.below(length) : length;
  uint64_t epoch = rng.below(3);
  uint64_t fresh = 1000000;
  for (size_t i = 0; i < length; ++i) {
    WindowOp op;
    const uint64_t k = rng.below(100);
    if (k < 8) epoch = rng.below(3);
    op.epoch = epoch;
    op.format = static_cast<uint8_t>(rng.below(3));
    if (i == big_at || (k < 8 && rng.chance(40))) {
      op.kind = WindowOp::kFlood;
      op.count =
          static_cast<uint32_t>(i == big_at ? kWindow - rng.below(4) : rng.pick<uint64_t>({3, 50}));
      op.id = fresh;
      fresh += op.count;
    } else if (k < 4) {
      op.kind = WindowOp::kReset;
    } else if (k < 10) {
      op.kind = WindowOp::kSend;  // binds the epoch like an accept, adds nothing
    } else {
      op.kind = WindowOp::kAccept;
      op.sender = static_cast<uint32_t>(1 + rng.below(3));
      op.id = rng.chance(95) ? rng.below(12) : rng.chance(50) ? fresh - 1 - rng.below(3) : 1000000;
      op.variant = rng.chance(85) ? 0 : static_cast<int>(1 + rng.below(variants - 1));
    }
    ops.push_back(op);
  }
  return ops;
}

// ---- text client -------------------------------------------------------------------------

// Variants: 0 ASCII text, 1 bytes that are not UTF-8, 2 empty text, 3 a payload that does not
// decode.
ojson druv_expected(const char* status, uint32_t sender, uint64_t id, const std::string& text) {
  return {{"status", status},
          {"sender", sender},
          {"message_id", id},
          {"text", text},
          {"reason", nullptr}};
}

TEST(ClientModel, TextWindow) {
  using Key = std::pair<uint32_t, uint64_t>;
  auto check = [](const std::vector<WindowOp>& ops) -> std::optional<std::string> {
    druv::DruvClient client;
    WindowModel<Key> model;
    auto payload = [](uint32_t sender, uint64_t id, int variant, uint8_t format) {
      Bytes content = variant == 1 ? Bytes{0xFF, 0xFE} : variant == 2 ? Bytes{} : Bytes{'h', 'i'};
      druv::DruvMessage m{id, sender, 0, 0, 1, 0, static_cast<uint32_t>(content.size()), content};
      return variant == 3 ? kGarbage : druv::encode_message(m, format_of(format));
    };
    for (size_t i = 0; i < ops.size(); ++i) {
      const WindowOp& op = ops[i];
      const std::string where = "step " + std::to_string(i) + ", " + describe_window_op(op) + ": ";
      if (op.kind == WindowOp::kReset) {
        client.reset();
        model.reset();
        continue;
      }
      if (op.kind == WindowOp::kSend) {
        client.prepare_send(op.epoch, 1, op.id, {}, format_of(op.format));
        model.bind(op.epoch);
        continue;
      }
      const uint32_t count = op.kind == WindowOp::kFlood ? op.count : 1;
      for (uint32_t j = 0; j < count; ++j) {
        const uint32_t sender = op.kind == WindowOp::kFlood ? 77 : op.sender;
        const uint64_t id = op.id + j;
        const int variant = op.kind == WindowOp::kFlood ? 0 : op.variant;
        const std::string got =
            client.accept(op.epoch, payload(sender, id, variant, op.format), format_of(op.format));
        model.bind(op.epoch);
        if (op.kind == WindowOp::kFlood && j + 1 < count) {
          // On the way through a flood only the status is checked, the last one in full.
          const bool fresh = model.offer({sender, id});
          if (!got.starts_with(fresh ? R"({"status":"new",)" : R"({"status":"duplicate",)")) {
            return where + "flood key " + std::to_string(id) + ": " + got;
          }
          continue;
        }
        ojson want;
        if (variant == 3) {
          want = {{"status", "error"},
                  {"sender", nullptr},
                  {"message_id", nullptr},
                  {"text", nullptr},
                  {"reason", "decode: *"}};
        } else {
          const bool fresh = model.offer({sender, id});
          want = druv_expected(fresh ? "new" : "duplicate", sender, id,
                               variant == 1   ? "<binary>"
                               : variant == 2 ? ""
                                              : "hi");
        }
        if (auto bad = compare(want, got)) return where + *bad;
      }
    }
    return std::nullopt;
  };
  run_sequences<WindowOp>(
      100, [](Rng& rng) { return generate_window_ops(rng, 4); }, check, describe_window_op);
}

// ---- signalling client ---------------------------------------------------------------------

// Variants: 0 JOIN, 1 a type that is not a signal type, 2 MUTE without its required key, 3 a
// payload that does not decode.
TEST(ClientModel, SignalWindow) {
  auto check = [](const std::vector<WindowOp>& ops) -> std::optional<std::string> {
    myrk::MyrkClient client;
    WindowModel<uint32_t> model;
    auto payload = [](uint32_t sender, uint32_t rid, int variant, uint8_t format) {
      const uint32_t type = variant == 1 ? 5 : variant == 2 ? 200 : 100;
      myrk::MyrkSignal s{type, rid, sender, 9, 0, {}};
      return variant == 3 ? kGarbage : myrk::encode_signal(s, format_of(format));
    };
    auto error = [](const std::string& reason) {
      return ojson{{"status", "error"}, {"signal", nullptr},     {"signal_code", nullptr},
                   {"sender", nullptr}, {"role_claim", nullptr}, {"request_id", nullptr},
                   {"reason", reason}};
    };
    for (size_t i = 0; i < ops.size(); ++i) {
      const WindowOp& op = ops[i];
      const std::string where = "step " + std::to_string(i) + ", " + describe_window_op(op) + ": ";
      if (op.kind == WindowOp::kReset) {
        client.reset();
        model.reset();
        continue;
      }
      if (op.kind == WindowOp::kSend) {
        client.prepare_send(op.epoch, 1, 100, 0, static_cast<uint32_t>(op.id), {},
                            format_of(op.format));
        model.bind(op.epoch);
        continue;
      }
      const uint32_t count = op.kind == WindowOp::kFlood ? op.count : 1;
      for (uint32_t j = 0; j < count; ++j) {
        const auto rid = static_cast<uint32_t>(op.id + j);
        const int variant = op.kind == WindowOp::kFlood ? 0 : op.variant;
        const std::string got = client.accept(op.epoch, payload(op.sender, rid, variant, op.format),
                                              format_of(op.format));
        model.bind(op.epoch);
        if (op.kind == WindowOp::kFlood && j + 1 < count) {
          // On the way through a flood only the status is checked, the last one in full.
          const bool fresh = model.offer(rid);
          if (!got.starts_with(fresh ? R"({"status":"new",)" : R"({"status":"duplicate",)")) {
            return where + "flood id " + std::to_string(rid) + ": " + got;
          }
          continue;
        }
        ojson want;
        if (variant == 3) {
          want = error("decode: *");
        } else if (variant == 1) {
          want = error("unknown signal_type: 5");
        } else if (variant == 2) {
          want = error("bad args schema: *");
        } else if (model.offer(rid)) {
          want = {{"status", "new"},     {"signal", "JOIN"}, {"signal_code", 100},
                  {"sender", op.sender}, {"role_claim", 9},  {"request_id", rid},
                  {"reason", nullptr}};
        } else {
          want = {{"status", "duplicate"}, {"signal", nullptr},     {"signal_code", nullptr},
                  {"sender", nullptr},     {"role_claim", nullptr}, {"request_id", rid},
                  {"reason", nullptr}};
        }
        if (auto bad = compare(want, got)) return where + *bad;
      }
    }
    return std::nullopt;
  };
  run_sequences<WindowOp>(
      100, [](Rng& rng) { return generate_window_ops(rng, 4); }, check, describe_window_op);
}

// ---- audio client --------------------------------------------------------------------------

struct AudioOp {
  enum Kind { kAccept, kSend, kTick, kReset };
  Kind kind = kAccept;
  uint64_t epoch = 0;
  uint32_t source = 0;
  uint32_t seq = 0;
  uint32_t key_phase = 0;
  bool garbage = false;
  int64_t ms = 0;  // kTick
  uint8_t format = 0;
};

std::string describe_audio_op(const AudioOp& op) {
  switch (op.kind) {
    case AudioOp::kTick:
      return "clock +" + std::to_string(op.ms) + " ms";
    case AudioOp::kReset:
      return "reset";
    case AudioOp::kSend:
      return "epoch " + std::to_string(op.epoch) + ": send source " + std::to_string(op.source);
    case AudioOp::kAccept:
      break;
  }
  return "epoch " + std::to_string(op.epoch) + ": accept source " + std::to_string(op.source) +
         " seq " + std::to_string(op.seq) + " key phase " + std::to_string(op.key_phase) +
         (op.garbage ? " (does not decode)" : "");
}

// The audio rules: per-source marks of the current epoch, earlier epochs' marks kept for ten
// seconds, and a payload at or up to 32767 below its source's mark is late. Earlier epochs are
// matched on the low 32 bits of their number, which is all a key phase carries.
struct AudioModel {
  struct Past {
    std::map<uint32_t, uint32_t> table;
    uint64_t epoch;
    int64_t expiry_ms;
  };
  bool has_epoch = false;
  uint64_t epoch = 0;
  std::map<uint32_t, uint16_t> send;
  std::map<uint32_t, uint32_t> table;
  std::list<Past> history;

  void advance(uint64_t e, int64_t now) {
    history.remove_if([now](const Past& p) { return p.expiry_ms <= now; });
    if (has_epoch && e == epoch) return;
    if (has_epoch && !table.empty()) history.push_back({table, epoch, now + 10000});
    send.clear();
    table.clear();
    epoch = e;
    has_epoch = true;
  }
  std::map<uint32_t, uint32_t>* table_for(uint32_t kp, uint64_t e, int64_t now) {
    if (kp == static_cast<uint32_t>(e)) return &table;
    for (Past& p : history) {
      if (static_cast<uint32_t>(p.epoch) == kp && p.expiry_ms > now) return &p.table;
    }
    return nullptr;
  }
};

TEST(ClientModel, AudioMarksAndHistory) {
  auto generate = [](Rng& rng) {
    std::vector<AudioOp> ops;
    const size_t length = 5 + rng.below(50);
    uint64_t epoch = 1;
    std::map<uint32_t, uint32_t> last_seq;  // a rough view of the marks, to aim near them
    for (size_t i = 0; i < length; ++i) {
      AudioOp op;
      const uint64_t k = rng.below(100);
      if (k < 10) epoch = rng.chance(80) ? rng.below(4) : (uint64_t{1} << 32) + rng.below(2);
      op.epoch = epoch;
      op.format = static_cast<uint8_t>(rng.below(3));
      if (k < 14) {
        op.kind = AudioOp::kTick;
        op.ms = rng.pick<int64_t>({1000, 5000, 9999, 10000, 10001});
      } else if (k < 16) {
        op.kind = AudioOp::kReset;
      } else if (k < 24) {
        op.kind = AudioOp::kSend;
        op.source = static_cast<uint32_t>(rng.below(3));
      } else {
        op.kind = AudioOp::kAccept;
        op.source = static_cast<uint32_t>(rng.below(3));
        const uint32_t hw = last_seq[op.source];
        const uint64_t s = rng.below(12);
        const uint32_t choices[] = {
            hw + 1,     hw + 1,     hw + 2, hw,    hw - 1, hw - 32767,
            hw - 32768, hw + 40000, 0,      65535, 1,      static_cast<uint32_t>(rng.below(65536))};
        op.seq = choices[s] & 0xFFFF;
        last_seq[op.source] = std::max(last_seq[op.source], op.seq);
        const uint64_t p = rng.below(10);
        op.key_phase = p < 7 ? static_cast<uint32_t>(epoch) : static_cast<uint32_t>(rng.below(4));
        op.garbage = rng.chance(4);
      }
      ops.push_back(op);
    }
    return ops;
  };
  auto check = [](const std::vector<AudioOp>& ops) -> std::optional<std::string> {
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    vokt::VoktClient client([now] { return *now; });
    AudioModel model;
    int64_t now_ms = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
      const AudioOp& op = ops[i];
      const std::string where = "step " + std::to_string(i) + ", " + describe_audio_op(op) + ": ";
      switch (op.kind) {
        case AudioOp::kTick:
          *now += std::chrono::milliseconds(op.ms);
          now_ms += op.ms;
          break;
        case AudioOp::kReset:
          client.reset();
          model = AudioModel{};
          break;
        case AudioOp::kSend: {
          const Bytes opus = {1, 2, 3};
          const Bytes sent =
              client.prepare_send(op.epoch, op.source, 0, opus, format_of(op.format));
          model.advance(op.epoch, now_ms);
          const uint16_t seq = ++model.send[op.source];
          auto p = vokt::decode_payload(sent, format_of(op.format));
          if (!p) return where + "sent payload does not decode";
          if (p->rtp_sequence != seq || p->key_phase != static_cast<uint32_t>(op.epoch)) {
            return where + "sent seq " + std::to_string(p->rtp_sequence) + " key phase " +
                   std::to_string(p->key_phase) + ", model seq " + std::to_string(seq);
          }
          break;
        }
        case AudioOp::kAccept: {
          const Bytes opus(op.source + 1, 0x42);
          const vokt::VoktPayload p{op.source, op.seq, 0, op.key_phase, opus};
          const Bytes bytes = op.garbage ? kGarbage : vokt::encode_payload(p, format_of(op.format));
          const std::string got = client.accept(op.epoch, bytes, format_of(op.format));
          model.advance(op.epoch, now_ms);
          auto error = [](const std::string& reason) {
            return ojson{{"status", "error"}, {"source", nullptr},   {"seq", nullptr},
                         {"bytes", nullptr},  {"opus_b64", nullptr}, {"reason", reason}};
          };
          ojson want;
          auto* table = model.table_for(op.key_phase, op.epoch, now_ms);
          if (op.garbage) {
            want = error("decode: *");
          } else if (table == nullptr) {
            want = error("epoch stale: kp=" + std::to_string(op.key_phase) +
                         ", expected=" + std::to_string(static_cast<uint32_t>(op.epoch)));
          } else {
            const uint32_t hw = table->contains(op.source) ? table->at(op.source) : 0;
            const bool late = hw >= op.seq && hw - op.seq < 32768;
            if (!late) (*table)[op.source] = op.seq;
            want = {{"status", late ? "late" : "new"},
                    {"source", op.source},
                    {"seq", op.seq},
                    {"bytes", opus.size()},
                    {"opus_b64", base64::encode(opus)},
                    {"reason", nullptr}};
          }
          if (auto bad = compare(want, got)) return where + *bad;
          break;
        }
      }
    }
    return std::nullopt;
  };
  run_sequences<AudioOp>(300, generate, check, describe_audio_op);
}

// The reporting path itself: a planted fault is found and shrunk to the operations that cause it.
TEST(ClientModel, ShrinkKeepsOnlyWhatFails) {
  const std::vector<int> ops = {5, 3, 8, 1, 7, 7, 2, 9, 4, 6};
  const auto fails = [](const std::vector<int>& c) {
    const auto three = std::find(c.begin(), c.end(), 3);
    return three != c.end() && std::find(three, c.end(), 7) != c.end();  // a 3, later a 7
  };
  EXPECT_EQ(shrink<int>(ops, fails), (std::vector<int>{3, 7}));
}

}  // namespace
}  // namespace zerv::model
