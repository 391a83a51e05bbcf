// The MLS participant's entry points: look the handle up, lock the participant for the whole call,
// translate results into buffers and last-error texts.

#include <mutex>
#include <string>
#include <variant>

#include "base/base64.h"
#include "base/json_writer.h"
#include "mls/participant.h"
#include "stack-ffi/buffers.h"
#include "stack-ffi/last_error.h"
#include "stack-ffi/registry.h"
#include "zerv_stack.h"

namespace {

using zerv::Bytes;
using zerv::ByteView;
using zerv::mls::BasicCredential;
using zerv::mls::MemberEntry;
using zerv::mls::MlsParticipant;
namespace ffi = zerv::ffi;

constexpr std::string_view kInvalidHandle = "invalid MLS handle";

// Runs op on the locked participant through the shared registry helper, which clears the last
// error first; an unknown handle sets kInvalidHandle as the last error and yields `failed`.
template <class R, class Op>
R with_participant(uint32_t mls, R failed, Op&& op) {
  return ffi::with_object<MlsParticipant>(mls, kInvalidHandle, failed, std::forward<Op>(op));
}

// The same for an operation taking a host byte range: host_input checks the range before the
// handle is looked up, so a refused range fails even for a valid handle.
template <class R, class Op>
R with_participant(uint32_t mls, const uint8_t* data, size_t len, R failed, Op&& op) {
  return ffi::with_object<MlsParticipant>(mls, kInvalidHandle, data, len, failed,
                                          std::forward<Op>(op));
}

// Turns a failed Result into an empty buffer with its message as the last error; a success is
// handed to to_buffer.
template <class T>
ZervBuffer buffer_or_error(const zerv::Result<T>& r) {
  if (!r) {
    ffi::set_last_error(r.error().message);
    return ffi::kEmptyBuffer;
  }
  return ffi::to_buffer(*r);
}

// Returns whether r succeeded, and records its error message as the last error when it did not.
bool ok_or_error(const zerv::Result<void>& r) {
  if (!r) ffi::set_last_error(r.error().message);
  return r.has_value();
}

}  // namespace

extern "C" {

ZERV_API uint32_t zerv_mls_create(const uint8_t* identity, size_t identity_len) noexcept {
  ffi::clear_last_error();
  // When host_input refuses the range, 0 reads as failure, because the registry never hands out
  // handle 0.
  std::optional<ByteView> in = ffi::host_input(identity, identity_len);
  if (!in) return 0;
  auto created = MlsParticipant::create(*in);
  if (!created) {
    ffi::set_last_error(created.error().message);
    return 0;
  }
  // The registry's insert skips 0, so any nonzero result names the new participant.
  return ffi::registry<MlsParticipant>().insert(std::move(*created));
}

ZERV_API void zerv_mls_destroy(uint32_t mls) noexcept {
  ffi::registry<MlsParticipant>().remove(mls);
}

// Looks the handle up directly rather than through with_participant, so the last error is neither
// cleared nor set, and an unknown handle returns 0.
ZERV_API uint64_t zerv_mls_epoch(uint32_t mls) noexcept {
  auto entry = ffi::registry<MlsParticipant>().lookup(mls);
  if (!entry) return 0;
  std::lock_guard lock(entry->mutex);
  return entry->object.epoch();
}

ZERV_API bool zerv_mls_group_id(uint32_t mls, uint8_t out[16]) noexcept {
  return with_participant(mls, false, [&](MlsParticipant& p) {
    const Bytes& id = p.group_id();
    // Copies the group id into the caller's 16 bytes, padding with zeros when it is shorter and
    // cutting it when longer; for example, a 10-byte id leaves out[10] to out[15] at 0.
    for (size_t i = 0; i < 16; ++i) out[i] = i < id.size() ? id[i] : 0;
    return true;
  });
}

ZERV_API char* zerv_mls_members(uint32_t mls) noexcept {
  // Each member becomes an object with leaf, identity_b64 and self, and an unknown handle yields
  // "[]".
  const std::string json = with_participant(mls, std::string("[]"), [](MlsParticipant& p) {
    zerv::json::Writer w;
    w.begin_array();
    for (const MemberEntry& m : p.members()) {
      w.begin_object().key("leaf").uint(m.leaf).key("identity_b64");
      // Only a basic credential carries an identity to show; any other credential kind is written
      // as null.
      if (const auto* basic = std::get_if<BasicCredential>(&m.credential->content)) {
        w.string(zerv::base64::encode(basic->identity));
      } else {
        w.null();
      }
      w.key("self").boolean(m.self).end_object();
    }
    return w.end_array().take();
  });
  // The JSON is built under the participant's lock, but it is turned into a C string only after
  // with_participant has released that lock.
  return ffi::to_c_string(json);
}

ZERV_API ZervBuffer zerv_mls_export_key_package(uint32_t mls) noexcept {
  return with_participant(mls, ffi::kEmptyBuffer,
                          [](MlsParticipant& p) { return buffer_or_error(p.key_package()); });
}

ZERV_API ZervBuffer zerv_mls_invite(uint32_t mls, const uint8_t* key_package,
                                    size_t key_package_len) noexcept {
  return with_participant(mls, key_package, key_package_len, ffi::kEmptyBuffer,
                          [](MlsParticipant& p, ByteView kp) { return buffer_or_error(p.invite(kp)); });
}

ZERV_API ZervBuffer zerv_mls_invite_full(uint32_t mls, const uint8_t* key_package,
                                         size_t key_package_len) noexcept {
  return with_participant(
      mls, key_package, key_package_len, ffi::kEmptyBuffer,
      [](MlsParticipant& p, ByteView kp) { return buffer_or_error(p.invite_full(kp)); });
}

// The leaf index is passed on without a check here, so an index out of range is for the
// participant to refuse through its Result.
ZERV_API ZervBuffer zerv_mls_remove(uint32_t mls, uint32_t leaf_index) noexcept {
  return with_participant(mls, ffi::kEmptyBuffer,
                          [&](MlsParticipant& p) { return buffer_or_error(p.remove(leaf_index)); });
}

ZERV_API ZervBuffer zerv_mls_remove_identity(uint32_t mls, const uint8_t* identity,
                                             size_t identity_len) noexcept {
  return with_participant(
      mls, identity, identity_len, ffi::kEmptyBuffer,
      [](MlsParticipant& p, ByteView id) { return buffer_or_error(p.remove_identity(id)); });
}

ZERV_API ZervBuffer zerv_mls_update(uint32_t mls) noexcept {
  return with_participant(mls, ffi::kEmptyBuffer,
                          [&](MlsParticipant& p) { return buffer_or_error(p.update()); });
}

ZERV_API bool zerv_mls_finalize_commit(uint32_t mls) noexcept {
  return with_participant(mls, false,
                          [&](MlsParticipant& p) { return ok_or_error(p.finalize_commit()); });
}

ZERV_API bool zerv_mls_clear_pending_commit(uint32_t mls) noexcept {
  return with_participant(mls, false,
                          [&](MlsParticipant& p) { return ok_or_error(p.clear_pending_commit()); });
}

ZERV_API int32_t zerv_mls_process_message(uint32_t mls, const uint8_t* message,
                                          size_t message_len) noexcept {
  // 0 comes back both for an unknown handle and for a failed message, and the last error, which
  // both cases set, tells them apart; a success returns the participant's result cast to int32.
  return with_participant(mls, message, message_len, int32_t{0}, [](MlsParticipant& p,
                                                                      ByteView in) {
    auto r = p.process_message(in);
    if (!r) {
      ffi::set_last_error(r.error().message);
      return int32_t{0};
    }
    return static_cast<int32_t>(*r);
  });
}

ZERV_API bool zerv_mls_accept_welcome(uint32_t mls, const uint8_t* welcome,
                                      size_t welcome_len) noexcept {
  return with_participant(mls, welcome, welcome_len, false, [](MlsParticipant& p, ByteView in) {
    return ok_or_error(p.accept_welcome(in));
  });
}

ZERV_API ZervBuffer zerv_mls_export_state(uint32_t mls) noexcept {
  return with_participant(mls, ffi::kEmptyBuffer,
                          [&](MlsParticipant& p) { return buffer_or_error(p.export_state()); });
}

// Builds a new participant handle from saved state, with the same steps and failure values as
// zerv_mls_create.
ZERV_API uint32_t zerv_mls_restore_state(const uint8_t* state, size_t state_len) noexcept {
  ffi::clear_last_error();
  std::optional<ByteView> in = ffi::host_input(state, state_len);
  if (!in) return 0;
  auto restored = MlsParticipant::restore_state(*in);
  if (!restored) {
    ffi::set_last_error(restored.error().message);
    return 0;
  }
  return ffi::registry<MlsParticipant>().insert(std::move(*restored));
}

}  // extern "C"
