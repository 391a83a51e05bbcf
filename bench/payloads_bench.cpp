// Encoding and decoding of the three payloads in each format, read against the reference
// Protobuf runtime serialising and parsing the same record (the baseline), and each client's
// accept of a 120-byte payload.
//
// Both sides produce what a caller needs: an owned byte string when encoding (the runtime's
// SerializeToArray into a buffer sized by ByteSizeLong), a fresh record when decoding (a fresh
// message for ParseFromArray). The two run in alternating batches within one benchmark, timed on
// the thread's CPU clock, so both see the same machine however busy it is. Each codec benchmark
// reports the counters ns (ours, per record), libprotobuf_ns (the baseline, per record) and
// x_libprotobuf, their ratio; its Time column is one batch of both.

#include <benchmark/benchmark.h>

#include <vector>

#include "druv/client.h"
#include "druv/message.h"
#include "myrk/client.h"
#include "myrk/signal.h"
#include "payloads.pb.h"
#include "ratio.h"
#include "schemas/oracle_records.h"
#include "vokt/client.h"
#include "vokt/payload.h"

namespace zerv {
namespace {

using wire::PayloadFormat;

PayloadFormat format_of(const benchmark::State& state) {
  return static_cast<PayloadFormat>(state.range(0));
}


struct Audio {
  using Proto = oracle::VoktPayload;
  static vokt::VoktPayload record() { return {7, 3, 960 * 1000, 12, Bytes(100, 0xAB)}; }
  static Bytes encode(const vokt::VoktPayload& r, PayloadFormat f) {
    return vokt::encode_payload(r, f);
  }
  static bool decode(ByteView b, PayloadFormat f) {
    auto r = vokt::decode_payload(b, f);
    benchmark::DoNotOptimize(r);
    return r.has_value();
  }
  static Proto proto(const vokt::VoktPayload& r) { return oracle::to_oracle(r); }
};

struct Signal {
  using Proto = oracle::MyrkSignal;
  static myrk::MyrkSignal record() { return {200, 70000, 3, 1, 3, {0xA1, 0x00, 0x05}}; }
  static Bytes encode(const myrk::MyrkSignal& r, PayloadFormat f) {
    return myrk::encode_signal(r, f);
  }
  static bool decode(ByteView b, PayloadFormat f) {
    auto r = myrk::decode_signal(b, f);
    benchmark::DoNotOptimize(r);
    return r.has_value();
  }
  static Proto proto(const myrk::MyrkSignal& r) { return oracle::to_oracle(r); }
};

struct Text {
  using Proto = oracle::DruvMessage;
  static druv::DruvMessage record() {
    const std::string hello = "hello, this is a short chat line";
    return {1234567,
            3,
            0,
            0,
            1,
            0,
            static_cast<uint32_t>(hello.size()),
            Bytes(hello.begin(), hello.end())};
  }
  static Bytes encode(const druv::DruvMessage& r, PayloadFormat f) {
    return druv::encode_message(r, f);
  }
  static bool decode(ByteView b, PayloadFormat f) {
    auto r = druv::decode_message(b, f);
    benchmark::DoNotOptimize(r);
    return r.has_value();
  }
  static Proto proto(const druv::DruvMessage& r) { return oracle::to_oracle(r); }
};

template <class Ours, class Baseline>
void against_libprotobuf(benchmark::State& state, Ours ours, Baseline baseline) {
  bench::against(state, "libprotobuf", ours, baseline, {.batch = 512});
}

template <class R>
void BM_Encode(benchmark::State& state) {
  const auto record = R::record();
  const auto proto = R::proto(record);
  const PayloadFormat f = format_of(state);
  against_libprotobuf(
      state, [&] { benchmark::DoNotOptimize(R::encode(record, f)); },
      [&] {
        Bytes out(proto.ByteSizeLong());
        proto.SerializeToArray(out.data(), static_cast<int>(out.size()));
        benchmark::DoNotOptimize(out);
      });
}

template <class R>
void BM_Decode(benchmark::State& state) {
  const PayloadFormat f = format_of(state);
  const Bytes wire = R::encode(R::record(), f);
  const std::string proto_wire = R::proto(R::record()).SerializeAsString();
  bool ok = true;
  against_libprotobuf(
      state, [&] { ok &= R::decode(wire, f); },
      [&] {
        typename R::Proto p;
        ok &= p.ParseFromArray(proto_wire.data(), static_cast<int>(proto_wire.size()));
        benchmark::DoNotOptimize(p);
      });
  if (!ok) state.SkipWithError("decode");
}

// Format argument: 0 CBOR, 1 Protobuf, 2 FlatBuffers.
#define ZERV_PAYLOAD_BENCHMARKS(R)                                       \
  BENCHMARK_TEMPLATE(BM_Encode, R)->ArgName("format")->DenseRange(0, 2); \
  BENCHMARK_TEMPLATE(BM_Decode, R)->ArgName("format")->DenseRange(0, 2)

ZERV_PAYLOAD_BENCHMARKS(Audio);
ZERV_PAYLOAD_BENCHMARKS(Signal);
ZERV_PAYLOAD_BENCHMARKS(Text);

// Payloads of exactly 120 encoded bytes, each new to the client: the padding that brings the
// record to 120 bytes is found by trying lengths.
template <class Make>
std::vector<Bytes> payloads_of_120(size_t count, Make make) {
  size_t pad = 0;
  while (make(0, pad).size() < 120) ++pad;
  std::vector<Bytes> out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(make(i, pad));
    if (out.back().size() != 120) return {};
  }
  return out;
}

void BM_VoktAccept120(benchmark::State& state) {
  // Sequence numbers 1 to 65536 and round again: each is new (the step back is a wrap-around).
  auto payloads = payloads_of_120(65536, [](size_t i, size_t pad) {
    return vokt::encode_payload({7, static_cast<uint32_t>(100000 + i), 0, 1, Bytes(pad, 0xAB)},
                                PayloadFormat::kCbor);
  });
  if (payloads.empty()) return state.SkipWithError("no 120-byte payload");
  vokt::VoktClient client;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.accept(1, payloads[i], PayloadFormat::kCbor));
    i = (i + 1) % payloads.size();
  }
}
BENCHMARK(BM_VoktAccept120);

void BM_MyrkAccept120(benchmark::State& state) {
  // Twice the window of distinct request ids, so each is new when it comes round again.
  auto payloads = payloads_of_120(2 * myrk::MyrkClient::kWindow, [](size_t i, size_t pad) {
    Bytes args = {0xA2, 0x00, 0x05, 0x01, 0x58, static_cast<uint8_t>(pad)};
    args.resize(args.size() + pad, 0xCD);
    return myrk::encode_signal(
        {200, static_cast<uint32_t>(100000 + i), 3, 1, static_cast<uint32_t>(args.size()), args},
        PayloadFormat::kCbor);
  });
  if (payloads.empty()) return state.SkipWithError("no 120-byte payload");
  myrk::MyrkClient client;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.accept(1, payloads[i], PayloadFormat::kCbor));
    i = (i + 1) % payloads.size();
  }
}
BENCHMARK(BM_MyrkAccept120);

void BM_DruvAccept120(benchmark::State& state) {
  auto payloads = payloads_of_120(2 * druv::DruvClient::kWindow, [](size_t i, size_t pad) {
    return druv::encode_message(
        {100000 + i, 3, 0, 0, 1, 0, static_cast<uint32_t>(pad), Bytes(pad, 'a')},
        PayloadFormat::kCbor);
  });
  if (payloads.empty()) return state.SkipWithError("no 120-byte payload");
  druv::DruvClient client;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.accept(1, payloads[i], PayloadFormat::kCbor));
    i = (i + 1) % payloads.size();
  }
}
BENCHMARK(BM_DruvAccept120);

}  // namespace
}  // namespace zerv
