// Costs of group operations at 100, 1,000 and 10,000 members: creating and processing (staging and
// merging) commits (add without and with a path, remove), joining from a Welcome, and protecting
// and opening application messages. Two tree shapes: "full", where every parent node beside the
// committer's path holds a key, and "sparse", built by adding everyone in one commit without a
// path (no parent keys at all). One HPKE seal to a single key is the baseline
// the figures are read against; a path commit should cost a number of baselines that grows with
// log n, not n.
#include "mls/engine/group.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <map>
#include <thread>
#include <vector>
#include <memory>

#include "crypto/crypto.h"
#include "full_tree.h"
#include "mls/engine/psk.h"
#include "mls/engine/suite.h"
#include "mls/engine/treekem.h"
#include "ratio.h"

namespace zerv::mls {
namespace {

constexpr uint64_t kNow = 1'800'000'000;
Clock clock_fn() {
  return [] { return kNow; };
}

using bench::Client;

// A group of n members seen by its creator (leaf 0) and by a member at leaf 1 that processes the
// creator's commits. Built once per shape and size. Handshakes travel as PublicMessage so the
// creator's many discarded commits do not push its handshake ratchet out of the follower's reach.
struct Fixture {
  std::unique_ptr<Client> creator, follower, spare;
  std::optional<Group> creator_group;
  // The creator again, configured to leave the tree out of its Welcomes (sent out of band).
  std::unique_ptr<Storage> lean_storage;
  std::optional<Group> lean_group;
  std::vector<Storage::Entry> creator_saved;   // the creator's and the follower's storage as
  std::vector<Storage::Entry> follower_saved;  // built, loaded afresh where a run changes them
  Bytes group_id;
  MLSMessage last_welcome;                    // a Welcome that addresses the joiner below
  std::vector<Storage::Entry> joiner_saved;   // private keys of a member that Welcome addresses
};

GroupConfig bench_config() {
  GroupConfig c;
  c.outgoing_private = false;
  c.accept_public = true;
  return c;
}

// The full shape (bench/full_tree.h): the creator, the follower and the joiner (the last leaf)
// keep their key packages' leaves and join from one Welcome.
void build_full(Fixture& f, int n) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<Client>(i, kNow));
  f.group_id = crypto::random_bytes(16);
  const Welcome welcome = bench::full_tree_welcome(clients, f.group_id, {0, 1, size_t(n - 1)});
  f.last_welcome = MLSMessage{kProtocolVersion, welcome};
  f.joiner_saved = clients[size_t(n - 1)]->storage.list();
  f.lean_storage = std::make_unique<Storage>();
  f.lean_storage->fill(clients[0]->storage.list());
  f.creator = std::move(clients[0]);
  f.follower = std::move(clients[1]);
  Result<Group> creator = Group::join(f.creator->storage, welcome, bench_config(), clock_fn());
  Result<Group> follower = Group::join(f.follower->storage, welcome, bench_config(), clock_fn());
  GroupConfig lean = bench_config();
  lean.ratchet_tree_extension = false;
  Result<Group> lean_creator = Group::join(*f.lean_storage, welcome, lean, clock_fn());
  if (!creator || !follower || !lean_creator) std::abort();
  f.creator_group = std::move(*creator);
  f.lean_group = std::move(*lean_creator);
}

// Everyone else in one commit without a path: no parent node holds a key.
void build_sparse(Fixture& f, int n) {
  const GroupConfig config = bench_config();
  f.creator = std::make_unique<Client>(0, kNow);
  f.creator_group = *Group::create(f.creator->storage, f.creator->signer, f.creator->credential,
                                   config, clock_fn());
  f.group_id = f.creator_group->group_id();
  f.follower = std::make_unique<Client>(1, kNow);
  Storage scratch;
  CommitOptions o;
  o.add = {f.follower->kp};
  for (int i = 2; i < n; ++i) {
    Signer s = Signer::generate();
    s.store(scratch);
    o.add.push_back(*build_key_package(scratch, s, Credential::basic({uint8_t(i)}), kNow));
  }
  CommitOutput c = *f.creator_group->commit(o);
  (void)f.creator_group->finalize_commit();
  if (!Group::join(f.follower->storage, std::get<Welcome>(c.welcome->content), config,
                   clock_fn())) {
    std::abort();
  }
  f.last_welcome = *c.welcome;
  f.joiner_saved = scratch.list();
}

Fixture& fixture(bool full, int n) {
  static std::map<std::pair<bool, int>, std::unique_ptr<Fixture>> built;
  auto& slot = built[{full, n}];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  if (full) {
    build_full(f, n);
  } else {
    build_sparse(f, n);
  }
  f.creator_saved = f.creator->storage.list();
  f.follower_saved = f.follower->storage.list();
  f.spare = std::make_unique<Client>(n + 1, kNow);
  return f;
}

enum class Op { kAddNoPath, kAddWithPath, kRemove };

CommitOptions options(Op op, Fixture& f) {
  CommitOptions o;
  if (op == Op::kRemove) {
    o.remove = {2};  // leaf 1 is the follower
  } else {
    o.add = {f.spare->kp};
    o.force_path = op == Op::kAddWithPath;
  }
  return o;
}

void BM_Baseline_HpkeSeal(benchmark::State& state) {
  suite::HpkeKeyPair kp = suite::generate_key_pair();
  const Bytes secret(32, 7), context(100, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(suite::encrypt_with_label(kp.public_key, "UpdatePathNode", context,
                                                       secret));
  }
}
BENCHMARK(BM_Baseline_HpkeSeal);

void create_commit(benchmark::State& state, bool full, Op op, bool tree_in_welcome = true) {
  Fixture& f = fixture(full, static_cast<int>(state.range(0)));
  CommitOptions o = options(op, f);
  Group& g = tree_in_welcome ? *f.creator_group : *f.lean_group;
  for (auto _ : state) {
    Result<CommitOutput> out = g.commit(o);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    (void)g.clear_commits();
    state.ResumeTiming();
  }
}

// An add whose Welcome carries the tree, read against the least any implementation must do with
// a GroupInfo of that size: sign it, seal it, and hash it once as the HPKE info of the joiner's
// secrets. What remains above that floor is encoding and bookkeeping. One commit per batch: the
// untimed step drops the commit before, as a creator cannot stage two.
void create_add_against_floor(benchmark::State& state) {
  Fixture& f = fixture(true, static_cast<int>(state.range(0)));
  const CommitOptions o = options(Op::kAddNoPath, f);
  Group& g = *f.creator_group;
  Result<CommitOutput> sample = g.commit(o);
  (void)g.clear_commits();
  if (!sample || !sample->welcome) {
    state.SkipWithError(sample ? "the add has no Welcome" : sample.error().message.c_str());
    return;
  }
  const size_t size = std::get<Welcome>(sample->welcome->content).encrypted_group_info.size();
  const Bytes group_info = crypto::random_bytes(size);
  const Bytes key = crypto::random_bytes(kKeySize), nonce = crypto::random_bytes(kNonceSize);
  const crypto::Ed25519SigningKey& signer = f.creator->signer.signing_key;
  bench::against(
      state, "floor",
      [&] {
        Result<CommitOutput> out = g.commit(o);
        if (!out) std::abort();
        benchmark::DoNotOptimize(out);
      },
      [&] {
        benchmark::DoNotOptimize(signer.sign(group_info));
        benchmark::DoNotOptimize(suite::aead_seal(key, nonce, {}, group_info));
        benchmark::DoNotOptimize(crypto::hmac(crypto::HashAlg::kSha256, {}, group_info));
      },
      [&](int) { (void)g.clear_commits(); }, {.batch = 1});
  (void)g.clear_commits();
  state.counters["group_info_bytes"] = static_cast<double>(size);
}

// Staging and merging one commit of the creator, each time on the follower as stored before it,
// loaded (untimed) from a copy of its storage.
void process_commit(benchmark::State& state, bool full, Op op) {
  Fixture& f = fixture(full, static_cast<int>(state.range(0)));
  Result<CommitOutput> out = f.creator_group->commit(options(op, f));
  (void)f.creator_group->clear_commits();
  if (!out) {
    state.SkipWithError(out.error().message.c_str());
    return;
  }
  const Bytes message = encode_one(out->commit);
  for (auto _ : state) {
    state.PauseTiming();
    auto storage = std::make_unique<Storage>();
    storage->fill(f.follower_saved);
    std::optional<Group> g;
    if (Result<Group> loaded = Group::load(*storage, f.group_id, clock_fn())) {
      g = std::move(*loaded);
    }
    state.ResumeTiming();
    if (!g) {
      state.SkipWithError("follower does not load");
      break;
    }
    Result<ProcessedMessage> p = g->process(message);
    if (!p) {
      state.SkipWithError(p.error().message.c_str());
      break;
    }
    if (Result<Group::Finalized> ok = g->finalize_commit(); !ok) {
      state.SkipWithError(ok.error().message.c_str());
      break;
    }
    state.PauseTiming();
    g.reset();
    storage.reset();
    state.ResumeTiming();
  }
}

void join(benchmark::State& state, bool full) {
  Fixture& f = fixture(full, static_cast<int>(state.range(0)));
  // The Welcome opened with a key package whose private keys are in a fresh storage of their own
  // each time (a join erases them): the joiner sees the whole group of n members.
  const Welcome& welcome = std::get<Welcome>(f.last_welcome.content);
  for (auto _ : state) {
    state.PauseTiming();
    auto storage = std::make_unique<Storage>();
    storage->fill(f.joiner_saved);
    state.ResumeTiming();
    Result<Group> g = Group::join(*storage, welcome, bench_config(), clock_fn());
    if (!g) {
      state.SkipWithError(g.error().message.c_str());
      break;
    }
    state.PauseTiming();
    g = fail("done");
    storage.reset();
    state.ResumeTiming();
  }
}

// Joining against its floor: checking every member's leaf signature in the same tree, spread
// over as many threads as a join uses, one per core (x_leaf_signatures, on the wall clock).
void join_against_signatures(benchmark::State& state) {
  Fixture& f = fixture(true, static_cast<int>(state.range(0)));
  const Welcome& welcome = std::get<Welcome>(f.last_welcome.content);
  const RatchetTree& tree = f.creator_group->tree();
  const std::vector<LeafIndex> members = tree.occupied_leaves();
  const size_t threads = std::min<size_t>(std::max(std::thread::hardware_concurrency(), 2u), 8);
  std::unique_ptr<Storage> storage;
  bool ok = true;
  bench::against(
      state, "leaf_signatures",
      [&] {
        ok &= Group::join(*storage, welcome, bench_config(), clock_fn()).has_value();
      },
      [&] {
        std::atomic<size_t> next{0};
        std::atomic<bool> all{true};
        auto check = [&] {
          for (size_t k; (k = next.fetch_add(1)) < members.size();) {
            if (!verify_leaf_node_signature(*tree.leaf(members[k]), f.group_id, members[k])) {
              all = false;
            }
          }
        };
        std::vector<std::thread> workers;
        for (size_t i = 1; i < threads; ++i) workers.emplace_back(check);
        check();
        for (std::thread& t : workers) t.join();
        ok &= all.load();
      },
      [&](int) {
        storage = std::make_unique<Storage>();
        storage->fill(f.joiner_saved);
      },
      {.batch = 1, .clock = bench::Clock::kWall});
  if (!ok) state.SkipWithError("a join or a signature failed");
}

// A member loaded afresh from a stored form, for the application-message benchmarks, so each
// starts with the creator's sending ratchet and the follower's receiving one in step.
struct Loaded {
  Storage storage;
  std::optional<Group> group;
};
std::unique_ptr<Loaded> load(const std::vector<Storage::Entry>& saved, const Bytes& group_id) {
  auto out = std::make_unique<Loaded>();
  out->storage.fill(saved);
  Result<Group> g = Group::load(out->storage, group_id, clock_fn());
  if (!g) std::abort();
  out->group = std::move(*g);
  return out;
}

const Bytes kPayload(100, 0x61);

// The floor of protecting and opening a message: one Ed25519 signature and one verification of
// the payload, through OpenSSL with the key and its context set up once, as `openssl speed` runs
// them.
struct BareEd25519 {
  BareEd25519() {
    const crypto::Ed25519KeyPair kp = crypto::ed25519_generate();
    EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                  kp.private_key.data(), kp.private_key.size());
    EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, kp.public_key.data(),
                                                kp.public_key.size());
    if (EVP_DigestSignInit(sign_ctx, nullptr, nullptr, nullptr, priv) != 1 ||
        EVP_DigestVerifyInit(verify_ctx, nullptr, nullptr, nullptr, pub) != 1) {
      std::abort();
    }
    EVP_PKEY_free(priv);
    EVP_PKEY_free(pub);
    size_t n = signature.size();
    if (EVP_DigestSign(sign_ctx, signature.data(), &n, kPayload.data(), kPayload.size()) != 1) {
      std::abort();
    }
  }
  ~BareEd25519() {
    EVP_MD_CTX_free(sign_ctx);
    EVP_MD_CTX_free(verify_ctx);
  }
  void sign() {
    size_t n = signature.size();
    if (EVP_DigestSign(sign_ctx, signature.data(), &n, kPayload.data(), kPayload.size()) != 1) {
      std::abort();
    }
  }
  void verify() {
    if (EVP_DigestVerify(verify_ctx, signature.data(), signature.size(), kPayload.data(),
                         kPayload.size()) != 1) {
      std::abort();
    }
  }
  EVP_MD_CTX* sign_ctx = EVP_MD_CTX_new();
  EVP_MD_CTX* verify_ctx = EVP_MD_CTX_new();
  std::array<uint8_t, 64> signature{};
};

void protect(benchmark::State& state) {
  Fixture& f = fixture(true, static_cast<int>(state.range(0)));
  std::unique_ptr<Loaded> sender = load(f.creator_saved, f.group_id);
  BareEd25519 bare;
  bool ok = true;
  bench::against(
      state, "sign",
      [&] {
        Result<MLSMessage> m = sender->group->protect_application(kPayload);
        ok &= m.has_value();
        benchmark::DoNotOptimize(m);
      },
      [&] { bare.sign(); }, {.batch = 16});
  if (!ok) state.SkipWithError("protect failed");
}

void unprotect(benchmark::State& state) {
  Fixture& f = fixture(true, static_cast<int>(state.range(0)));
  std::unique_ptr<Loaded> sender = load(f.creator_saved, f.group_id);
  std::unique_ptr<Loaded> receiver = load(f.follower_saved, f.group_id);
  BareEd25519 bare;
  std::vector<Bytes> batch;
  size_t next = 0;
  bool ok = true;
  bench::against(
      state, "verify", [&] { ok &= receiver->group->process(batch[next++]).has_value(); },
      [&] { bare.verify(); },
      [&](int n) {
        batch.clear();
        next = 0;
        for (int i = 0; i < n; ++i) {
          Result<MLSMessage> m = sender->group->protect_application(kPayload);
          batch.push_back(m ? encode_one(*m) : Bytes{});
        }
      },
      {.batch = 16});
  if (!ok) state.SkipWithError("a genuine message did not open");
}

// A forged message: a genuine one whose ciphertext was altered, so its sender data still names
// the creator and a generation within reach, but it does not open.
void unprotect_forged(benchmark::State& state) {
  Fixture& f = fixture(true, static_cast<int>(state.range(0)));
  std::unique_ptr<Loaded> sender = load(f.creator_saved, f.group_id);
  std::unique_ptr<Loaded> receiver = load(f.follower_saved, f.group_id);
  MLSMessage m = *sender->group->protect_application(kPayload);
  std::get<PrivateMessage>(m.content).ciphertext.back() ^= 1;
  const Bytes fake = encode_one(m);
  for (auto _ : state) {
    if (receiver->group->process(fake)) {
      state.SkipWithError("a forged message opened");
      break;
    }
  }
}

#define ZERV_GROUP_BENCH(name, ...)                                                   \
  void name(benchmark::State& state) { __VA_ARGS__; }                                 \
  BENCHMARK(name)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
// The sparse shape at 10,000 costs minutes to set up (its commits encrypt to every leaf).
#define ZERV_SPARSE_BENCH(name, ...)                                                  \
  void name(benchmark::State& state) { __VA_ARGS__; }                                 \
  BENCHMARK(name)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A copy of the public tree, for scale: commits no longer make one (they work on the tree's
// journal), so this is what each of them used to pay.
void copy_tree(benchmark::State& state, bool full) {
  Fixture& f = fixture(full, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    RatchetTree copy = f.creator_group->tree();
    benchmark::DoNotOptimize(copy);
  }
}

ZERV_GROUP_BENCH(BM_Full_CopyTree, copy_tree(state, true))
ZERV_GROUP_BENCH(BM_Full_CreateAddNoPath, create_commit(state, true, Op::kAddNoPath))
ZERV_GROUP_BENCH(BM_Full_CreateAddWithPath, create_commit(state, true, Op::kAddWithPath))
ZERV_GROUP_BENCH(BM_Full_CreateRemove, create_commit(state, true, Op::kRemove))
ZERV_GROUP_BENCH(BM_Full_ProcessAddNoPath, process_commit(state, true, Op::kAddNoPath))
ZERV_GROUP_BENCH(BM_Full_ProcessAddWithPath, process_commit(state, true, Op::kAddWithPath))
ZERV_GROUP_BENCH(BM_Full_ProcessRemove, process_commit(state, true, Op::kRemove))
// The Welcome carries the whole tree: encoding it, signing over it and sealing it grow with n.
ZERV_GROUP_BENCH(BM_Full_CreateAddNoPathTreeOutOfBand,
                 create_commit(state, true, Op::kAddNoPath, false))
ZERV_GROUP_BENCH(BM_Full_CreateAddTreeInWelcomeVsFloor, create_add_against_floor(state))
// Join checks leaf signatures on both cores: wall time and the CPU time of the whole process.
void BM_Full_JoinFromWelcome(benchmark::State& state) { join(state, true); }
BENCHMARK(BM_Full_JoinFromWelcome)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
// Against one signature and one verification with OpenSSL set up once (x_sign, x_verify).
BENCHMARK(join_against_signatures)
    ->Name("BM_Full_JoinAgainstLeafSignatures")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
ZERV_GROUP_BENCH(BM_Full_Protect100, protect(state))
ZERV_GROUP_BENCH(BM_Full_Unprotect100, unprotect(state))
ZERV_GROUP_BENCH(BM_Full_UnprotectForged100, unprotect_forged(state))
ZERV_SPARSE_BENCH(BM_Sparse_CreateAddNoPath, create_commit(state, false, Op::kAddNoPath))
ZERV_SPARSE_BENCH(BM_Sparse_CreateAddWithPath, create_commit(state, false, Op::kAddWithPath))
ZERV_SPARSE_BENCH(BM_Sparse_CreateRemove, create_commit(state, false, Op::kRemove))
ZERV_SPARSE_BENCH(BM_Sparse_ProcessAddNoPath, process_commit(state, false, Op::kAddNoPath))
ZERV_SPARSE_BENCH(BM_Sparse_ProcessAddWithPath, process_commit(state, false, Op::kAddWithPath))
ZERV_SPARSE_BENCH(BM_Sparse_ProcessRemove, process_commit(state, false, Op::kRemove))
ZERV_SPARSE_BENCH(BM_Sparse_JoinFromWelcome, join(state, false))

}  // namespace
}  // namespace zerv::mls
