// Refusing hostile input: an unsigned key package packed with 65,530 extensions must cost about
// what one signature check costs (the baseline, measured in the same run), not grow with the
// product of its list lengths.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "mls/engine/group.h"
#include "mls/engine/key_package_builder.h"
#include "mls/engine/suite.h"

namespace zerv::mls {
namespace {

constexpr uint64_t kNow = 1'800'000'000;

KeyPackage stuffed_key_package() {
  Storage storage;
  Signer signer = Signer::generate();
  KeyPackage kp =
      *build_key_package(storage, signer, Credential::basic(to_bytes(as_bytes("m"))), kNow);
  for (uint16_t t = 0; t < 65530; ++t) {
    kp.leaf_node.extensions.push_back(Extension{t, {}});
    kp.leaf_node.capabilities.extensions.push_back(t);
  }
  return kp;
}

void BM_Baseline_VerifyOneSignature(benchmark::State& state) {
  Signer signer = Signer::generate();
  const Bytes message(256, 7);
  const Bytes sig = *suite::sign_with_label(signer.private_key, "KeyPackageTBS", message);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        suite::verify_with_label(signer.public_key, "KeyPackageTBS", message, sig));
  }
}
BENCHMARK(BM_Baseline_VerifyOneSignature);

void BM_RefuseUnsignedStuffedKeyPackage(benchmark::State& state) {
  const KeyPackage kp = stuffed_key_package();
  const Bytes encoded = encode_one(kp);
  for (auto _ : state) {
    Result<KeyPackage> decoded = decode_all<KeyPackage>(encoded);
    if (!decoded || validate_key_package(*decoded, kNow)) state.SkipWithError("accepted");
  }
  state.counters["input_kib"] = static_cast<double>(encoded.size()) / 1024;
}
BENCHMARK(BM_RefuseUnsignedStuffedKeyPackage)->Unit(benchmark::kMillisecond);

// A commit covering n received proposals that all clash on one leaf: n Removes of Bob from Carol
// and Bob's Update. The selection is one pass per kind, so the cost grows linearly in n.
struct Member {
  explicit Member(const char* name) : credential(Credential::basic(to_bytes(as_bytes(name)))) {
    signer.store(storage);
    kp = *build_key_package(storage, signer, credential, kNow);
  }
  Storage storage;
  Signer signer = Signer::generate();
  Credential credential;
  KeyPackage kp;
  std::optional<Group> group;
};

Clock fixed() {
  return [] { return kNow; };
}

std::unique_ptr<Member> clashing_group(int n) {
  auto alice = std::make_unique<Member>("alice");
  Member bob("bob"), carol("carol");
  alice->group.emplace(*Group::create(alice->storage, alice->signer, alice->credential, {}, fixed()));
  CommitOptions add;
  add.add = {bob.kp, carol.kp};
  CommitOutput out = *alice->group->commit(add);
  if (!alice->group->finalize_commit()) std::abort();
  const Welcome& w = std::get<Welcome>(out.welcome->content);
  bob.group.emplace(*Group::join(bob.storage, w, {}, fixed()));
  carol.group.emplace(*Group::join(carol.storage, w, {}, fixed()));
  for (int i = 0; i < n; ++i) {
    MLSMessage m = *carol.group->propose(Proposal{Remove{1}}, as_bytes(std::to_string(i)));
    if (!alice->group->process(encode_one(m))) std::abort();
  }
  if (!alice->group->process(encode_one(*bob.group->propose_update()))) std::abort();
  return alice;
}

void BM_CommitClashingReceivedProposals(benchmark::State& state) {
  std::unique_ptr<Member> alice = clashing_group(static_cast<int>(state.range(0)));
  CommitOptions o;
  o.include_received = true;
  for (auto _ : state) {
    if (!alice->group->commit(o) || !alice->group->clear_commits()) {
      state.SkipWithError("commit failed");
    }
  }
}
BENCHMARK(BM_CommitClashingReceivedProposals)->Arg(25)->Arg(50)->Arg(100)->Arg(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zerv::mls
