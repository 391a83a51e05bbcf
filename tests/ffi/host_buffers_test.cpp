// Buffers handed to the host, frame-sized ones included: those are recycled per thread, so these
// check that a block is never handed out twice, keeps the whole length asked for, and is neither
// lost nor touched after its thread has ended. Under AddressSanitizer the same runs also catch
// an overrun of a recycled block and any block the thread's end leaks.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "wire/envelope.h"
#include "zerv_stack.h"

namespace {

const uint8_t kGroup[16] = {};

// A frame carrying `size` payload bytes, each derived from `tag`, as one host buffer.
ZervBuffer frame_of(size_t size, uint8_t tag) {
  zerv::Bytes payload(size);
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(tag + i * 7);
  return zerv_frame_encode_v(1, kGroup, 0, 0, 1, 0, 0, tag, payload.data(), payload.size());
}

// The buffer still holds the frame frame_of(size, tag) wrote.
void expect_frame(const ZervBuffer& b, size_t size, uint8_t tag) {
  ASSERT_NE(b.data, nullptr);
  auto e = zerv::wire::decode_envelope(zerv::ByteView(b.data, b.len));
  ASSERT_TRUE(e) << e.error().text();
  ASSERT_EQ(e->seq, tag);
  ASSERT_EQ(e->payload.size(), size);
  for (size_t i = 0; i < size; ++i) {
    ASSERT_EQ(e->payload[i], static_cast<uint8_t>(tag + i * 7)) << "byte " << i;
  }
}

TEST(HostBuffers, ManyHeldAtOnceKeepTheirBytesAcrossReuse) {
  // Payload sizes putting the frame just below, inside and just above the recycled sizes, and
  // mixed, so blocks of one size come back for requests of another.
  for (size_t size : {900u, 1000u, 1100u, 1500u, 1960u, 2000u, 2100u}) {
    SCOPED_TRACE(size);
    uint8_t tag = 0;
    for (int round = 0; round < 3; ++round) {
      // More held at once than a thread parks, given back in an order unlike the one made.
      std::vector<ZervBuffer> held;
      for (int i = 0; i < 9; ++i) held.push_back(frame_of(size - i * 3, ++tag));
      for (size_t i = 0; i < held.size(); i += 2) zerv_buffer_free(held[i]);
      std::vector<ZervBuffer> again;
      for (int i = 0; i < 5; ++i) again.push_back(frame_of(size + i, static_cast<uint8_t>(200 + i)));
      for (size_t i = 1; i < held.size(); i += 2) {
        expect_frame(held[i], size - i * 3, static_cast<uint8_t>(tag - 8 + i));
        zerv_buffer_free(held[i]);
      }
      for (size_t i = 0; i < again.size(); ++i) {
        expect_frame(again[i], size + i, static_cast<uint8_t>(200 + i));
        zerv_buffer_free(again[i]);
      }
    }
  }
}

// Gives its buffer back when its thread ends, after the thread's parked blocks were freed.
struct GivenBackAtThreadEnd {
  ZervBuffer buffer{nullptr, 0, 0};
  ~GivenBackAtThreadEnd() { zerv_buffer_free(buffer); }
};

TEST(HostBuffers, GivenBackOnAnotherThreadAndAtThreadEnd) {
  // Made here, given back there; the thread then ends with blocks parked.
  std::vector<ZervBuffer> made;
  for (int i = 0; i < 6; ++i) made.push_back(frame_of(1500, static_cast<uint8_t>(i)));
  std::thread([&] {
    for (ZervBuffer b : made) zerv_buffer_free(b);
  }).join();

  // A thread-local object made before the first block is parked is destroyed after the parked
  // blocks are freed; what it gives back then must be freed, not parked for a thread that is gone.
  std::thread([] {
    thread_local GivenBackAtThreadEnd late;
    late.buffer = frame_of(1500, 1);
    zerv_buffer_free(frame_of(1500, 2));
    ZervBuffer reused = frame_of(1500, 3);
    expect_frame(reused, 1500, 3);
    zerv_buffer_free(reused);
  }).join();

  // Threads that make and give back frames side by side each keep their own blocks.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const auto tag = static_cast<uint8_t>(t * 50 + i % 50);
        ZervBuffer a = frame_of(1200, tag);
        ZervBuffer b = frame_of(1300, static_cast<uint8_t>(tag + 1));
        expect_frame(a, 1200, tag);
        zerv_buffer_free(a);
        expect_frame(b, 1300, static_cast<uint8_t>(tag + 1));
        zerv_buffer_free(b);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
