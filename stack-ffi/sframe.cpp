// The media layer's entry points. Sessions and encryptors are keyed from the MLS participant in
// the epoch current at their creation; the participant is locked before any table of this layer.

#include <memory>
#include <mutex>
#include <optional>

#include "base/utf8.h"
#include "mls/participant.h"
#include "sframe/encryptor.h"
#include "sframe/kdf.h"
#include "sframe/session.h"
#include "stack-ffi/buffers.h"
#include "stack-ffi/encryptor_cache.h"
#include "stack-ffi/last_error.h"
#include "stack-ffi/registry.h"
#include "zerv_stack.h"

namespace {

using zerv::ByteView;
using zerv::mls::MlsParticipant;
using zerv::sframe::SframeEncryptor;
using zerv::sframe::SframeSession;
using zerv::sframe::Suite;
namespace ffi = zerv::ffi;
namespace sframe = zerv::sframe;

// One encryptor handle: every handle of a (session, sender id) pair names the same encryptor.
struct EncryptorHandle {
  std::shared_ptr<SframeEncryptor> encryptor;
  uint64_t kid;
};

// The suite for a code and a label that is UTF-8, or nullopt with the last error set.
std::optional<Suite> checked_suite(uint8_t code, ByteView label) {
  const auto suite = sframe::suite_from_code(code);
  if (!suite) {
    ffi::set_last_error("unknown ciphersuite " + std::to_string(code));
    return std::nullopt;
  }
  if (const auto bad = zerv::utf8::validate(label)) {
    ffi::set_last_error(bad->describe());
    return std::nullopt;
  }
  return suite;
}

uint32_t register_encryptor(std::shared_ptr<SframeEncryptor> encryptor) {
  const uint64_t kid = encryptor->kid();
  return ffi::registry<EncryptorHandle>().insert(EncryptorHandle{std::move(encryptor), kid});
}

// A frame written straight into the buffer the host receives.
struct HostOutput final : sframe::Output {
  uint8_t* allocate(size_t n) override { return buffer.allocate(n); }
  ffi::HostBuffer buffer;
};

}  // namespace

extern "C" {

ZERV_API uint32_t zerv_sframe_session_create(uint32_t mls, uint8_t suite, const uint8_t* label,
                                             size_t label_len) noexcept {
  ffi::clear_last_error();
  const auto label_bytes = ffi::host_input(label, label_len);
  if (!label_bytes) return 0;
  const auto checked = checked_suite(suite, *label_bytes);
  if (!checked) return 0;
  auto member = ffi::lookup_or_fail<MlsParticipant>(mls, "invalid MLS handle");
  if (!member) return 0;
  std::lock_guard lock(member->mutex);
  const uint64_t epoch = member->object.epoch();
  auto base_key = sframe::derive_base_key(member->object, *label_bytes, epoch);
  if (!base_key) {
    ffi::set_last_error(base_key.error().message);
    return 0;
  }
  return ffi::registry<SframeSession>().insert(std::move(*base_key), epoch, *checked);
}

ZERV_API void zerv_sframe_session_free(uint32_t session) noexcept {
  ffi::registry<SframeSession>().remove(session);
  ffi::encryptor_cache().forget_session(session);
}

ZERV_API uint32_t zerv_sframe_encryptor_create(uint32_t mls, uint32_t session, uint32_t sender_id,
                                               uint8_t suite, const uint8_t* label,
                                               size_t label_len) noexcept {
  ffi::clear_last_error();
  const auto label_bytes = ffi::host_input(label, label_len);
  if (!label_bytes) return 0;
  const auto checked = checked_suite(suite, *label_bytes);
  if (!checked) return 0;
  if (!ffi::lookup_or_fail<SframeSession>(session, "invalid session handle")) return 0;
  ffi::EncryptorCache& cache = ffi::encryptor_cache();
  if (auto cached = cache.find(session, sender_id)) return register_encryptor(std::move(cached));

  auto member = ffi::lookup_or_fail<MlsParticipant>(mls, "invalid MLS handle");
  if (!member) return 0;
  std::lock_guard lock(member->mutex);
  if (!member->object.may_send()) {
    ffi::set_last_error(zerv::mls::kRestoredSendText);
    return 0;
  }
  const uint64_t epoch = member->object.epoch();
  auto base_key = sframe::derive_base_key(member->object, *label_bytes, epoch);
  if (!base_key) {
    ffi::set_last_error(base_key.error().message);
    return 0;
  }
  // A creator that raced us for the pair may have stored its encryptor meanwhile: use that one,
  // so both handles draw from one counter.
  auto stored = cache.insert_if_absent(
      session, sender_id, SframeEncryptor::create(*base_key, epoch, sender_id, *checked));
  // A session freed since the check above has already had its pairs forgotten; ours would
  // otherwise stay in the cache for good.
  if (!ffi::registry<SframeSession>().lookup(session)) cache.forget_session(session);
  return register_encryptor(std::move(stored));
}

ZERV_API void zerv_sframe_encryptor_free(uint32_t encryptor) noexcept {
  ffi::registry<EncryptorHandle>().remove(encryptor);
}

ZERV_API ZervBuffer zerv_sframe_encrypt(uint32_t encryptor, const uint8_t* frame, size_t frame_len,
                                        const uint8_t* metadata, size_t metadata_len) noexcept {
  ffi::clear_last_error();
  const auto payload = ffi::host_input(frame, frame_len);
  if (!payload) return ffi::kEmptyBuffer;
  const auto extra = ffi::host_input(metadata, metadata_len);
  if (!extra) return ffi::kEmptyBuffer;
  auto entry = ffi::lookup_or_fail<EncryptorHandle>(encryptor, "invalid encryptor handle");
  if (!entry) return ffi::kEmptyBuffer;
  // No lock of the handle: it never changes once made, and the encryptor it names serialises
  // its frames itself (other handles share it).
  HostOutput out;
  if (auto sealed = entry->object.encryptor->encrypt(*payload, *extra, out); !sealed) {
    ffi::set_last_error(sealed.error().message);
    return ffi::kEmptyBuffer;
  }
  return out.buffer.release();
}

ZERV_API ZervBuffer zerv_sframe_decrypt(uint32_t session, const uint8_t* frame, size_t frame_len,
                                        const uint8_t* metadata, size_t metadata_len,
                                        uint32_t* sender_out) noexcept {
  ffi::clear_last_error();
  const auto ciphertext = ffi::host_input(frame, frame_len);
  if (!ciphertext) return ffi::kEmptyBuffer;
  const auto extra = ffi::host_input(metadata, metadata_len);
  if (!extra) return ffi::kEmptyBuffer;
  auto entry = ffi::lookup_or_fail<SframeSession>(session, "invalid session handle");
  if (!entry) return ffi::kEmptyBuffer;
  std::lock_guard lock(entry->mutex);
  HostOutput out;
  auto opened = entry->object.decrypt(*ciphertext, *extra, out);
  if (!opened) {
    ffi::set_last_error(opened.error().message);
    return ffi::kEmptyBuffer;
  }
  if (sender_out != nullptr) *sender_out = opened->sender_id;
  return out.buffer.release();
}

}  // extern "C"
