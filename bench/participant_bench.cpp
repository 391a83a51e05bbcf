// What the participant and the C interface add to the engine: each operation is timed twice in
// the same run, once on the engine's group and once through the exported function, from the same
// saved state, at 10, 100 and 1,000 members in full trees (every member committed once with a
// path) and sparse ones (everyone added in one commit). State export and restore are read against
// a plain copy of the blob, interleaved in one run (counters ns, copy_ns and x_copy), and at
// 10,000 members in the full shape as well.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "full_tree.h"
#include "mls/engine/group.h"
#include "mls/participant.h"
#include "mls/state_blob.h"
#include "ratio.h"
#include "zerv_stack.h"

namespace zerv::mls {
namespace {

// A member before it joins, with a key package for the time of the run.
struct Member : bench::Client {
  explicit Member(int i) : bench::Client(i, system_clock_now()) {}
};

void must(bool ok) {
  if (!ok) std::abort();
}

// A saved member: what the engine loads and what zerv_mls_restore_state takes.
struct Saved {
  std::vector<Storage::Entry> entries;
  SecretBytes blob;
  Bytes group_id;

  static Saved of(const bench::Client& m, const Bytes& group_id) {
    Saved s{m.storage.list(), {}, group_id};
    StateBlob b{s.entries, m.signer, std::get<BasicCredential>(m.credential.content).identity,
                group_id};
    s.blob = *encode_state_blob(b);
    return s;
  }
  // The engine's group on a storage of its own.
  std::pair<std::unique_ptr<Storage>, Group> load() const {
    auto storage = std::make_unique<Storage>();
    storage->fill(entries);
    Result<Group> g = Group::load(*storage, group_id, system_clock_now);
    must(g.has_value());
    return {std::move(storage), std::move(*g)};
  }
  uint32_t restore() const {
    uint32_t h = zerv_mls_restore_state(blob.data(), blob.size());
    must(h != 0);
    return h;
  }
};

struct Fixture {
  Saved creator, follower, joiner;  // joiner: before it accepts `welcome`
  Bytes welcome;                    // brings in the last member, who sees all n
  Bytes add_commit, remove_commit;  // from the creator, for the follower to process
  Bytes spare_kp;                   // a key package to add
};

Bytes encode(const MLSMessage& m) { return encode_one(m); }

Fixture& fixture(bool full, int n) {
  static std::map<std::pair<bool, int>, std::unique_ptr<Fixture>> built;
  auto& slot = built[{full, n}];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  const GroupConfig config = participant_group_config();
  Member creator(0), follower(1);
  Group cg = *Group::create(creator.storage, creator.signer, creator.credential, config, {});
  CommitOptions first;
  first.add = {follower.kp};
  first.force_path = full;
  CommitOutput out = *cg.commit(first);
  must(cg.finalize_commit().has_value());
  Group fg = *Group::join(follower.storage, std::get<Welcome>(out.welcome->content), config, {});
  auto follow = [&](const MLSMessage& commit) {
    must(fg.process(encode(commit)).has_value() && fg.finalize_commit().has_value());
  };
  f.welcome = encode(*out.welcome);
  if (full) {
    std::unique_ptr<Member> newest;
    std::optional<Group> newest_group;
    for (int i = 2; i < n; ++i) {
      auto next = std::make_unique<Member>(i);
      CommitOptions o;
      o.add = {next->kp};
      o.force_path = true;
      Group& committer = newest_group ? *newest_group : cg;
      CommitOutput c = *committer.commit(o);
      must(committer.finalize_commit().has_value());
      if (newest_group) {
        must(cg.process(encode(c.commit)).has_value() && cg.finalize_commit().has_value());
      }
      follow(c.commit);
      // Saved before it joins, so every iteration can join afresh.
      f.joiner = Saved::of(*next, {});
      f.welcome = encode(*c.welcome);
      Result<Group> joined = Group::join(next->storage, std::get<Welcome>(c.welcome->content),
                                         config, {});
      must(joined.has_value());
      newest = std::move(next);
      newest_group = std::move(*joined);
    }
  } else if (n > 2) {
    auto joiner = std::make_unique<Member>(2);
    CommitOptions o;
    o.add = {joiner->kp};
    std::vector<std::unique_ptr<Member>> others;
    for (int i = 3; i < n; ++i) {
      others.push_back(std::make_unique<Member>(i));
      o.add.push_back(others.back()->kp);
    }
    CommitOutput c = *cg.commit(o);
    must(cg.finalize_commit().has_value());
    follow(c.commit);
    f.joiner = Saved::of(*joiner, {});
    f.welcome = encode(*c.welcome);
  }
  const Bytes& gid = cg.group_id();
  Member spare(n + 1);
  f.spare_kp = encode_one(spare.kp);
  CommitOptions add;
  add.add = {spare.kp};
  f.add_commit = encode(cg.commit(add)->commit);
  must(cg.clear_commits().has_value());
  CommitOptions rm;
  rm.remove = {static_cast<uint32_t>(n - 1)};
  f.remove_commit = encode(cg.commit(rm)->commit);
  must(cg.clear_commits().has_value());
  f.creator = Saved::of(creator, gid);
  f.follower = Saved::of(follower, gid);
  return f;
}

int size(const benchmark::State& state) { return static_cast<int>(state.range(0)); }
bool full(const benchmark::State& state) { return state.range(1) != 0; }

void args(benchmark::internal::Benchmark* b) {
  for (int shape : {1, 0}) {
    for (int n : {10, 100, 1000}) b->Args({n, shape});
  }
  b->ArgNames({"n", "full"})->Unit(benchmark::kMicrosecond);
}

// Invite with a pending commit, then apply it.
void BM_Engine_AddAndMerge(benchmark::State& state) {
  Fixture& f = fixture(full(state), size(state));
  KeyPackage kp = *decode_all<KeyPackage>(f.spare_kp);
  for (auto _ : state) {
    state.PauseTiming();
    auto [storage, g] = f.creator.load();
    state.ResumeTiming();
    // The participant decodes and validates the key package; so does this side.
    KeyPackage decoded = *decode_all<KeyPackage>(f.spare_kp);
    must(validate_key_package(decoded, system_clock_now()).has_value());
    CommitOptions o;
    o.add = {std::move(decoded)};
    Result<CommitOutput> out = g.commit(o);
    must(out && g.finalize_commit().has_value());
    benchmark::DoNotOptimize(encode(out->commit));
    benchmark::DoNotOptimize(encode(*out->welcome));
  }
}
BENCHMARK(BM_Engine_AddAndMerge)->Apply(args);

void BM_Participant_InviteFullAndFinalize(benchmark::State& state) {
  Fixture& f = fixture(full(state), size(state));
  for (auto _ : state) {
    state.PauseTiming();
    uint32_t h = f.creator.restore();
    state.ResumeTiming();
    ZervBuffer b = zerv_mls_invite_full(h, f.spare_kp.data(), f.spare_kp.size());
    must(b.data != nullptr && zerv_mls_finalize_commit(h));
    zerv_buffer_free(b);
    state.PauseTiming();
    zerv_mls_destroy(h);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Participant_InviteFullAndFinalize)->Apply(args);

void engine_process(benchmark::State& state, const Bytes Fixture::* commit) {
  Fixture& f = fixture(full(state), size(state));
  for (auto _ : state) {
    state.PauseTiming();
    auto [storage, g] = f.follower.load();
    state.ResumeTiming();
    must(g.process(f.*commit).has_value() && g.finalize_commit().has_value());
  }
}

void participant_process(benchmark::State& state, const Bytes Fixture::* commit) {
  Fixture& f = fixture(full(state), size(state));
  const Bytes& c = f.*commit;
  for (auto _ : state) {
    state.PauseTiming();
    uint32_t h = f.follower.restore();
    state.ResumeTiming();
    must(zerv_mls_process_message(h, c.data(), c.size()) == 1 && zerv_mls_finalize_commit(h));
    state.PauseTiming();
    zerv_mls_destroy(h);
    state.ResumeTiming();
  }
}

void BM_Engine_ProcessAndMergeAdd(benchmark::State& s) { engine_process(s, &Fixture::add_commit); }
void BM_Participant_ProcessAndFinalizeAdd(benchmark::State& s) {
  participant_process(s, &Fixture::add_commit);
}
void BM_Engine_ProcessAndMergeRemove(benchmark::State& s) {
  engine_process(s, &Fixture::remove_commit);
}
void BM_Participant_ProcessAndFinalizeRemove(benchmark::State& s) {
  participant_process(s, &Fixture::remove_commit);
}
BENCHMARK(BM_Engine_ProcessAndMergeAdd)->Apply(args);
BENCHMARK(BM_Participant_ProcessAndFinalizeAdd)->Apply(args);
BENCHMARK(BM_Engine_ProcessAndMergeRemove)->Apply(args);
BENCHMARK(BM_Participant_ProcessAndFinalizeRemove)->Apply(args);

void BM_Engine_Remove(benchmark::State& state) {
  Fixture& f = fixture(full(state), size(state));
  auto [storage, g] = f.creator.load();
  CommitOptions o;
  o.remove = {static_cast<uint32_t>(size(state) - 1)};
  for (auto _ : state) {
    Result<CommitOutput> out = g.commit(o);
    must(out.has_value());
    benchmark::DoNotOptimize(encode(out->commit));
    state.PauseTiming();
    must(g.clear_commits().has_value());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Engine_Remove)->Apply(args);

void BM_Participant_Remove(benchmark::State& state) {
  Fixture& f = fixture(full(state), size(state));
  uint32_t h = f.creator.restore();
  for (auto _ : state) {
    ZervBuffer b = zerv_mls_remove(h, static_cast<uint32_t>(size(state) - 1));
    must(b.data != nullptr);
    zerv_buffer_free(b);
    state.PauseTiming();
    must(zerv_mls_clear_pending_commit(h));
    state.ResumeTiming();
  }
  zerv_mls_destroy(h);
}
BENCHMARK(BM_Participant_Remove)->Apply(args);

void BM_Engine_Join(benchmark::State& state) {
  Fixture& f = fixture(full(state), size(state));
  for (auto _ : state) {
    state.PauseTiming();
    Storage storage;
    storage.fill(f.joiner.entries);
    state.ResumeTiming();
    Result<MLSMessage> m = decode_all<MLSMessage>(f.welcome);
    Result<Group> g =
        Group::join(storage, std::get<Welcome>(m->content), participant_group_config(), {});
    must(g.has_value());
  }
}
BENCHMARK(BM_Engine_Join)->Apply(args)->UseRealTime();

void BM_Participant_AcceptWelcome(benchmark::State& state) {
  Fixture& f = fixture(full(state), size(state));
  // The joiner's saved state names no group; a participant made fresh stands in for it, with the
  // joiner's key package private keys added through its own saved state.
  for (auto _ : state) {
    state.PauseTiming();
    uint32_t fresh = zerv_mls_create(nullptr, 0);
    ZervBuffer saved = zerv_mls_export_state(fresh);
    zerv_mls_destroy(fresh);
    StateBlob b = *decode_state_blob({saved.data, saved.len});
    zerv_buffer_free(saved);
    b.entries.insert(b.entries.end(), f.joiner.entries.begin(), f.joiner.entries.end());
    SecretBytes blob = *encode_state_blob(b);
    uint32_t h = zerv_mls_restore_state(blob.data(), blob.size());
    state.ResumeTiming();
    must(zerv_mls_accept_welcome(h, f.welcome.data(), f.welcome.size()));
    state.PauseTiming();
    zerv_mls_destroy(h);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Participant_AcceptWelcome)->Apply(args)->UseRealTime();

// The creator's saved state in the full shape: from the fixture up to 1,000 members, and at
// 10,000 from a group built as bench/full_tree.h does (n commits would take too long to set up),
// which the creator joins.
const Saved& saved_creator(bool full, int n) {
  if (n <= 1000) return fixture(full, n).creator;
  static std::map<int, Saved> built;
  if (auto it = built.find(n); it != built.end()) return it->second;
  std::vector<std::unique_ptr<bench::Client>> clients;
  for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<Member>(i));
  const Bytes gid = crypto::random_bytes(16);
  const Welcome welcome = bench::full_tree_welcome(clients, gid, {0});
  must(Group::join(clients[0]->storage, welcome, participant_group_config(), {}).has_value());
  return built.emplace(n, Saved::of(*clients[0], gid)).first->second;
}

void state_args(benchmark::internal::Benchmark* b) {
  args(b);
  b->Args({10000, 1});
}

// The heap is kept whole: memory released between batches would otherwise go back to the system
// and be faulted in again by whichever side allocates next, which costs more than a small copy.
[[maybe_unused]] const bool kWarmHeap = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

// Operations per timed batch: fewer for large states, whose copies and participants a batch holds
// until the next one.
int state_batch(int n) { return n <= 100 ? 64 : n <= 1000 ? 16 : 2; }

// Export and restore, each against a plain copy of the blob: the same bytes into a fresh buffer of
// secret bytes, the least either could do. Nothing is released on the clock: the buffers, copies
// and participants of a batch go before the next batch.
void BM_Participant_ExportState(benchmark::State& state) {
  const Saved& saved = saved_creator(full(state), size(state));
  const int batch = state_batch(size(state));
  const uint32_t h = saved.restore();
  std::vector<ZervBuffer> exported;
  std::vector<SecretBytes> copies;
  exported.reserve(static_cast<size_t>(batch));
  copies.reserve(static_cast<size_t>(batch));
  auto release = [&](int) {
    for (ZervBuffer b : exported) {
      must(b.data != nullptr);
      zerv_buffer_free(b);
    }
    exported.clear();
    copies.clear();
  };
  zerv::bench::against(
      state, "copy", [&] { exported.push_back(zerv_mls_export_state(h)); },
      [&] { copies.emplace_back(saved.blob.begin(), saved.blob.end()); }, release,
      {.batch = batch});
  release(0);
  zerv_mls_destroy(h);
  state.counters["bytes"] = static_cast<double>(saved.blob.size());
}
BENCHMARK(BM_Participant_ExportState)->Apply(state_args);

void BM_Participant_RestoreState(benchmark::State& state) {
  const Saved& saved = saved_creator(full(state), size(state));
  const int batch = state_batch(size(state));
  std::vector<uint32_t> restored;
  std::vector<SecretBytes> copies;
  restored.reserve(static_cast<size_t>(batch));
  copies.reserve(static_cast<size_t>(batch));
  auto release = [&](int) {
    for (uint32_t h : restored) {
      must(h != 0);
      zerv_mls_destroy(h);
    }
    restored.clear();
    copies.clear();
  };
  zerv::bench::against(
      state, "copy",
      [&] { restored.push_back(zerv_mls_restore_state(saved.blob.data(), saved.blob.size())); },
      [&] { copies.emplace_back(saved.blob.begin(), saved.blob.end()); }, release,
      {.batch = batch});
  release(0);
  state.counters["bytes"] = static_cast<double>(saved.blob.size());
}
BENCHMARK(BM_Participant_RestoreState)->Apply(state_args);

}  // namespace
}  // namespace zerv::mls
