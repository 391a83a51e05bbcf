// Refusing hostile input: an unsigned key package packed with 65,530 extensions must cost about
// what one signature check costs (the baseline, measured in the same run), not grow with the
// product of its list lengths.
#include <benchmark/benchmark.h>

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

}  // namespace
}  // namespace zerv::mls
