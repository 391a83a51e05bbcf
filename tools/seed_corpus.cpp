// zerv-seed-corpus: runs a real group session through the C interface and writes the bytes each
// fuzz target consumes into one folder per target, laid out as that target reads its input.
//
//   zerv-seed-corpus OUT_DIR     (writes OUT_DIR/<target>/, replacing what was there)
//
// Four members join by Welcome, commit, exchange audio, text and signals in every payload format,
// every control opcode, SFrame media in both suites, a transition run with PREPARE / READY /
// EXECUTE, and a removal. Saved states are taken with an own pending commit and with a held
// received commit. Fuzzing from these inputs starts at the deep paths rather than at the decoders'
// first byte. Exits non-zero when the session itself fails, so a broken seed run is never silent.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/bytes.h"
#include "node/control.h"
#include "wire/envelope.h"
#include "zerv_stack.h"

namespace {

using zerv::Bytes;
namespace fs = std::filesystem;

[[noreturn]] void die(std::string_view what) {
  char* why = zerv_last_error();
  std::fprintf(stderr, "zerv-seed-corpus: %.*s failed: %s\n", static_cast<int>(what.size()),
               what.data(), why);
  zerv_string_free(why);
  std::exit(1);
}

Bytes take(ZervBuffer b, std::string_view what) {
  if (b.data == nullptr) die(what);
  Bytes out(b.data, b.data + b.len);
  zerv_buffer_free(b);
  return out;
}

std::string take_string(char* s) {
  std::string out(s);
  zerv_string_free(s);
  return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

void append_le(Bytes& out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

class Corpus {
 public:
  explicit Corpus(fs::path root) : root_(std::move(root)) {}

  void put(const std::string& target, std::string_view label, const Bytes& input) {
    const fs::path dir = root_ / target;
    if (!counts_.contains(target)) {
      // A folder holds one run's inputs only: those of an earlier run go first.
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    const int n = counts_[target]++;
    char name[96];
    std::snprintf(name, sizeof name, "%03d-%.*s", n, static_cast<int>(label.size()), label.data());
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(input.data()),
              static_cast<std::streamsize>(input.size()));
    if (!out) die("writing " + (dir / name).string());
  }

  // fuzz/session.cpp: entry byte, u32 LE state length, state, rest.
  void session(uint8_t entry, std::string_view label, const Bytes& state, const Bytes& rest) {
    Bytes in{entry};
    append_le(in, state.size(), 4);
    in.insert(in.end(), state.begin(), state.end());
    in.insert(in.end(), rest.begin(), rest.end());
    put("session", label, in);
  }

  // fuzz/mls_inputs.cpp: entry byte, then the input.
  void mls(uint8_t entry, std::string_view label, const Bytes& input) {
    Bytes in{entry};
    in.insert(in.end(), input.begin(), input.end());
    put("mls_inputs", label, in);
  }

  void summary() const {
    for (const auto& [target, n] : counts_) std::printf("%s: %d inputs\n", target.c_str(), n);
  }

 private:
  fs::path root_;
  std::map<std::string, int> counts_;
};

struct Member {
  std::string name;
  uint32_t id = 0;  // node member id
  uint32_t mls = 0;
  uint32_t node = 0;
  uint32_t audio = 0, signals = 0, texts = 0;
};

class Session {
 public:
  explicit Session(Corpus& corpus) : corpus_(corpus) {}

  Member make(std::string name, uint32_t id) {
    Member m{std::move(name), id};
    m.mls = zerv_mls_create(reinterpret_cast<const uint8_t*>(m.name.data()), m.name.size());
    if (m.mls == 0) die("zerv_mls_create");
    m.audio = vokt_client_create();
    m.signals = myrk_client_create();
    m.texts = druv_client_create();
    return m;
  }

  Bytes state(const Member& m) { return take(zerv_mls_export_state(m.mls), "export_state"); }

  Bytes key_package(const Member& m) {
    Bytes kp = take(zerv_mls_export_key_package(m.mls), "export_key_package");
    corpus_.mls(2, "key-package-" + m.name, kp);
    corpus_.mls(4, "key-package-" + m.name, kp);
    return kp;
  }

  // Every receiver processes the commit (kept as a seed with the receiver's state before it).
  void hand_commit(const Bytes& commit, const std::vector<Member*>& receivers, bool apply) {
    corpus_.mls(0, "commit", commit);
    for (Member* r : receivers) {
      corpus_.session(1, "commit-to-" + r->name, state(*r), commit);
      // 5: the commit removes this receiver.
      const int32_t kind = zerv_mls_process_message(r->mls, commit.data(), commit.size());
      if (kind != 1 && kind != 5) die("process commit");
      corpus_.mls(3, "state-held-commit-" + r->name, state(*r));
      if (apply && !zerv_mls_finalize_commit(r->mls)) die("finalize received");
    }
  }

  // `inviter` adds `joiner`; the members in `others` process the commit. Returns the commit.
  Bytes invite(Member& inviter, Member& joiner, const std::vector<Member*>& others, bool apply) {
    const Bytes kp = key_package(joiner);
    const Bytes r = take(zerv_mls_invite_full(inviter.mls, kp.data(), kp.size()), "invite_full");
    uint32_t n = 0;
    if (r.size() >= 4) std::memcpy(&n, r.data(), 4);
    if (r.size() < 4 || r.size() - 4 < n) die("invite_full result");
    const Bytes commit(r.begin() + 4, r.begin() + 4 + n);
    welcome_.assign(r.begin() + 4 + n, r.end());
    corpus_.mls(1, "welcome-for-" + joiner.name, welcome_);
    corpus_.mls(3, "state-pending-commit-" + inviter.name, state(inviter));
    hand_commit(commit, others, apply);
    if (apply) join(inviter, joiner);
    return commit;
  }

  void join(Member& inviter, Member& joiner) {
    if (!zerv_mls_finalize_commit(inviter.mls)) die("finalize own");
    if (!zerv_mls_accept_welcome(joiner.mls, welcome_.data(), welcome_.size())) die("accept");
  }

  void start_node(Member& m, bool creator) {
    uint8_t gid[16];
    if (!zerv_mls_group_id(m.mls, gid)) die("group_id");
    m.node = zerv_node_create(m.id, gid);
    const uint64_t epoch = zerv_mls_epoch(m.mls);
    if (m.node == 0 || !(creator ? zerv_node_bootstrap_creator(m.node, epoch)
                                 : zerv_node_bootstrap_joiner(m.node, epoch, 0))) {
      die("node bootstrap");
    }
    take_string(zerv_node_drain_events(m.node));
  }

  // Sends the frame to every receiver, keeping it as a seed for each target that reads frames;
  // each delivered payload is kept for the payload decoders too.
  void deliver(const Bytes& sent, std::string_view label, const std::vector<Member*>& to) {
    const Bytes frame(sent.begin() + 4, sent.end());  // after the caller tag
    corpus_.put("envelope", label, frame);
    node_inbound_raw(frame, label);
    for (Member* r : to) {
      corpus_.session(0, std::string(label) + "-to-" + r->name, state(*r), frame);
      const std::string events =
          take_string(zerv_node_on_wire(r->node, r->mls, frame.data(), frame.size()));
      if (events.find("\"error\"") != std::string::npos) {
        std::fprintf(stderr, "zerv-seed-corpus: %s refused %.*s: %s\n", r->name.c_str(),
                     static_cast<int>(label.size()), label.data(), events.c_str());
        std::exit(1);
      }
      keep_payloads(events, label);
    }
  }

  // A control message from `from`, delivered to `to`; its plaintext feeds fuzz_node_inbound's
  // sealing entry (high nibble 4: control; low nibble: the receiver's pending transition).
  void control(Member& from, uint16_t opcode, uint32_t tid, uint32_t rid, const Bytes& args,
               const std::vector<Member*>& to) {
    const Bytes sent = take(
        zerv_node_send_control(from.node, from.mls, 9, opcode, tid, rid, args.data(), args.size()),
        "send_control");
    zerv::node::ControlPayload c{opcode, rid, from.id, tid, static_cast<uint32_t>(args.size()),
                                 args};
    Bytes in{static_cast<uint8_t>(0x40 | (tid & 0x0F))};
    const Bytes plain = zerv::node::encode_control(c);
    in.insert(in.end(), plain.begin(), plain.end());
    corpus_.put("node_inbound", "control-" + std::to_string(opcode), in);
    deliver(sent, "control-" + std::to_string(opcode), to);
  }

  void media(Member& from, const std::vector<Member*>& to, uint8_t format, uint32_t round) {
    const std::string f = "-f" + std::to_string(format);
    const Bytes opus = bytes_of("opus frame " + std::to_string(round));
    deliver(take(vokt_client_send(from.audio, from.node, from.mls, 1, from.id, 960 * round,
                                  opus.data(), opus.size(), format),
                 "vokt send"),
            "audio" + f, to);
    const Bytes text = bytes_of("hello, group \xc3\xa9 " + std::to_string(round));
    deliver(take(druv_client_send(from.texts, from.node, from.mls, 2, round, text.data(),
                                  text.size(), format),
                 "druv send"),
            "text" + f, to);
    // MUTE with its target, ROLE_CHANGE with target and role, STREAM_START with a stream type,
    // CODEC_UPDATE with a codec id, JOIN without arguments.
    struct Signal {
      uint32_t type;
      Bytes args;
    };
    const Signal signals[] = {{200, {0xA1, 0x00, 0x02}},
                              {102, {0xA2, 0x00, 0x02, 0x01, 0x03}},
                              {300, {0xA1, 0x00, 0x01}},
                              {400, {0xA1, 0x00, 0x18, 0x6F}},
                              {100, {}}};
    for (const Signal& s : signals) {
      const uint32_t rid = ++request_id_;
      deliver(take(myrk_client_send_with_args(from.signals, from.node, from.mls, 3, s.type, 1, rid,
                                              s.args.data(), s.args.size(), format),
                   "myrk send"),
              "signal-" + std::to_string(s.type) + f, to);
    }
  }

  void sframe(Member& from, Member& to, uint8_t suite) {
    const Bytes label = bytes_of("media");
    const uint32_t rx = zerv_sframe_session_create(to.mls, suite, label.data(), label.size());
    const uint32_t tx_session =
        zerv_sframe_session_create(from.mls, suite, label.data(), label.size());
    const uint32_t tx = zerv_sframe_encryptor_create(from.mls, tx_session, from.id, suite,
                                                     label.data(), label.size());
    if (rx == 0 || tx_session == 0 || tx == 0) die("sframe setup");
    const Bytes receiver_state = state(to);
    const Bytes metadatas[] = {{}, bytes_of("rtp header")};
    for (const Bytes& metadata : metadatas) {
      for (const std::string_view payload : {"", "video frame", "audio frame, a little longer"}) {
        const Bytes plain = bytes_of(payload);
        const Bytes ct = take(
            zerv_sframe_encrypt(tx, plain.data(), plain.size(), metadata.data(), metadata.size()),
            "sframe encrypt");
        const std::string name =
            "suite" + std::to_string(suite) + "-meta" + std::to_string(metadata.size());
        // fuzz/sframe.cpp: the first byte (mod the input size) says how much metadata follows.
        Bytes raw{static_cast<uint8_t>(metadata.size())};
        raw.insert(raw.end(), metadata.begin(), metadata.end());
        raw.insert(raw.end(), ct.begin(), ct.end());
        corpus_.put("sframe", name, raw);
        Bytes rest{suite, static_cast<uint8_t>(label.size())};
        rest.insert(rest.end(), label.begin(), label.end());
        rest.push_back(static_cast<uint8_t>(metadata.size()));
        rest.insert(rest.end(), metadata.begin(), metadata.end());
        rest.insert(rest.end(), ct.begin(), ct.end());
        corpus_.session(2, "sframe-" + name, receiver_state, rest);
        uint32_t sender = 0;
        take(zerv_sframe_decrypt(rx, ct.data(), ct.size(), metadata.data(), metadata.size(),
                                 &sender),
             "sframe decrypt");
        if (sender != from.id) die("sframe sender");
      }
    }
    zerv_sframe_encryptor_free(tx);
    zerv_sframe_session_free(tx_session);
    zerv_sframe_session_free(rx);
  }

  void states(const std::vector<Member*>& members, std::string_view when) {
    for (Member* m : members)
      corpus_.mls(3, "state-" + std::string(when) + "-" + m->name, state(*m));
  }

 private:
  // fuzz/node_inbound.cpp reads a raw frame after a zero byte, for its own group 01 00…00 at
  // epoch 3: the real frame is moved there, so it passes the header checks.
  void node_inbound_raw(const Bytes& frame, std::string_view label) {
    auto e = zerv::wire::decode_envelope(frame);
    if (!e) die("decode own frame");
    e->group_id.assign(16, 0);
    e->group_id[0] = 1;
    e->epoch = 3;
    Bytes in{0x00};
    const Bytes moved = zerv::wire::encode_envelope(*e);
    in.insert(in.end(), moved.begin(), moved.end());
    corpus_.put("node_inbound", std::string("raw-") + std::string(label), in);
  }

  // fuzz/payloads.cpp reads a format byte and the payload; fuzz/node_inbound.cpp seals a payload
  // of the stream type in its high nibble.
  void keep_payloads(const std::string& events, std::string_view label) {
    const std::string key = "\"plaintext_b64\":\"";
    for (size_t at = events.find(key); at != std::string::npos; at = events.find(key, at + 1)) {
      const size_t start = at + key.size();
      auto plain = zerv::base64::decode(
          std::string_view(events).substr(start, events.find('"', start) - start));
      const size_t codec = events.rfind("\"codec\":", at);
      const size_t type = events.rfind("\"stream_type\":\"", at);
      if (!plain || codec == std::string::npos || type == std::string::npos) die("event");
      const auto format = static_cast<uint8_t>(std::atoi(events.c_str() + codec + 8));
      Bytes in{format};
      in.insert(in.end(), plain->begin(), plain->end());
      corpus_.put("payloads", label, in);
      const std::string_view t = std::string_view(events).substr(type + 15, 4);
      const uint8_t stream = t == "audi" ? 1 : t == "text" ? 2 : 3;
      Bytes sealed{static_cast<uint8_t>(stream << 4)};
      sealed.insert(sealed.end(), plain->begin(), plain->end());
      corpus_.put("node_inbound", std::string("sealed-") + std::string(label), sealed);
    }
  }

  Corpus& corpus_;
  Bytes welcome_;
  uint32_t request_id_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zerv-seed-corpus OUT_DIR\n");
    return 2;
  }
  Corpus corpus{fs::path(argv[1])};
  Session s(corpus);
  Member alice = s.make("alice", 1), bob = s.make("bob", 2), carol = s.make("carol", 3),
         dave = s.make("dave", 4);

  s.invite(alice, bob, {}, true);
  s.invite(alice, carol, {&bob}, true);
  s.start_node(alice, true);
  s.start_node(bob, false);
  s.start_node(carol, false);
  s.states({&alice, &bob, &carol}, "three");

  for (uint8_t format = 0; format < 3; ++format) s.media(alice, {&bob, &carol}, format, 1 + format);
  s.media(carol, {&alice, &bob}, 0, 4);
  for (uint8_t suite = 0; suite < 2; ++suite) s.sframe(alice, bob, suite);

  // Every opcode that does not move a transition, then a transition run: dave joins.
  s.control(alice, 5, 0, 11, {}, {&bob, &carol});
  s.control(bob, 6, 0, 11, bytes_of("digest"), {&alice});
  s.control(alice, 7, 0, 12, bytes_of("bad commit"), {&bob, &carol});
  s.control(alice, 8, 0, 13, {0xA1, 0x00, 0xF5}, {&bob, &carol});
  s.control(bob, 9, 0, 14, {}, {&alice});
  s.control(carol, 10, 0, 15, {}, {&alice});
  s.control(alice, 1, 2, 16, {}, {&bob, &carol});
  s.control(alice, 4, 2, 17, {}, {&bob, &carol});

  s.control(alice, 1, 3, 18, {}, {&bob, &carol});
  s.invite(alice, dave, {&bob, &carol}, false);
  s.control(bob, 2, 3, 19, {}, {&alice});
  s.control(carol, 2, 3, 20, {}, {&alice});
  s.control(alice, 3, 3, 21, {}, {&bob, &carol});
  if (!zerv_node_apply_transition(alice.node, 3)) die("apply transition");
  for (Member* m : {&bob, &carol}) {
    if (!zerv_mls_finalize_commit(m->mls)) die("finalize held");
  }
  s.join(alice, dave);
  for (Member* m : {&alice, &bob, &carol}) {
    if (zerv_node_epoch(m->node) != zerv_mls_epoch(m->mls)) die("epochs agree");
    take_string(zerv_node_drain_events(m->node));
  }
  s.start_node(dave, false);
  s.states({&alice, &bob, &carol, &dave}, "four");
  s.media(dave, {&alice, &bob, &carol}, 1, 5);
  s.sframe(dave, carol, 1);

  // Bob removes carol (leaf 2); everybody, carol included, processes the commit.
  const Bytes removal = take(zerv_mls_remove(bob.mls, 2), "remove");
  s.hand_commit(removal, {&alice, &carol, &dave}, true);
  if (!zerv_mls_finalize_commit(bob.mls)) die("finalize removal");
  for (Member* m : {&alice, &bob, &dave}) {
    if (!zerv_node_set_epoch(m->node, zerv_mls_epoch(m->mls))) die("set_epoch");
  }
  s.states({&alice, &bob, &dave}, "after-removal");
  s.media(bob, {&alice, &dave}, 2, 6);

  // Key packages that nobody used yet.
  Member erin = s.make("erin", 5);
  s.key_package(erin);

  corpus.summary();
  return 0;
}
