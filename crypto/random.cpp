// Random bytes from OpenSSL's DRBGs, which are seeded from the system entropy source.
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/evp.h"

namespace zerv::crypto {
namespace {

// RAND_bytes takes an int length, so large requests are filled in chunks.
template <class Fill>
void fill(uint8_t* p, size_t n, Fill f) {
  while (n > 0) {
    const int chunk = static_cast<int>(std::min<size_t>(n, INT_MAX));
    detail::check(f(p, chunk));
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
}

// Counts forks, so a child never hands out bytes its parent's pool already handed out.
std::atomic<uint64_t> forks{0};
void count_fork() { forks.fetch_add(1, std::memory_order_relaxed); }

// Short public values (a message's 4-byte reuse guard) are drawn from a pool per thread, filled
// 256 bytes at a time: a call into the generator costs the same for 4 bytes as for 256, its locks
// and fork check outweighing the generation itself. Every byte is handed out once; the pool is
// emptied in a forked child and wiped when its thread ends.
class Pool {
 public:
  static constexpr size_t kMaxDraw = 32;

  Pool() {
    static const bool registered = pthread_atfork(nullptr, nullptr, count_fork) == 0;
    if (!registered) detail::die();
  }
  ~Pool() { secure_wipe(bytes_.data(), bytes_.size()); }

  void draw(uint8_t* out, size_t n) {
    const uint64_t now = forks.load(std::memory_order_relaxed);
    if (now != forks_seen_) {
      forks_seen_ = now;
      next_ = bytes_.size();
    }
    if (bytes_.size() - next_ < n) {
      fill(bytes_.data(), bytes_.size(), RAND_bytes);
      next_ = 0;
    }
    std::memcpy(out, bytes_.data() + next_, n);
    secure_wipe(bytes_.data() + next_, n);
    next_ += n;
  }

 private:
  std::array<uint8_t, 256> bytes_{};
  size_t next_ = bytes_.size();
  uint64_t forks_seen_ = forks.load(std::memory_order_relaxed);
};

}  // namespace

Bytes random_bytes(size_t n) {
  Bytes out(n);
  if (n == 0) return out;
  if (n <= Pool::kMaxDraw) {
    thread_local Pool pool;
    pool.draw(out.data(), n);
  } else {
    fill(out.data(), n, RAND_bytes);
  }
  return out;
}

// Secrets come from the private DRBG, kept apart from the one that serves public values.
SecretBytes random_secret(size_t n) {
  SecretBytes out(n);
  fill(out.data(), n, RAND_priv_bytes);
  return out;
}

}  // namespace zerv::crypto
