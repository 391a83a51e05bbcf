// The member session's entry points: one lock per session for the whole call.

#include <memory>
#include <mutex>

#include "session/member_session.h"
#include "stack-ffi/buffers.h"
#include "stack-ffi/last_error.h"
#include "stack-ffi/registry.h"
#include "zerv_stack.h"

namespace {

using zerv::ByteView;
using zerv::session::MemberSession;
namespace ffi = zerv::ffi;
using SessionPtr = std::unique_ptr<MemberSession>;

constexpr std::string_view kInvalidHandle = "invalid session handle";

// Builds options from the host's struct: a null pointer keeps every default, and any field left at
// 0 keeps its default, so 0 can never be set; for example, quiet_ms 0 with settle_ms 250 gives the
// default quiet_ms and 250.
zerv::session::Options options_from(const ZervSessionOptions* in) {
  zerv::session::Options o;
  if (in == nullptr) return o;
  auto pick = [](uint32_t given, uint32_t fallback) { return given != 0 ? given : fallback; };
  o.quiet_ms = pick(in->quiet_ms, o.quiet_ms);
  o.settle_ms = pick(in->settle_ms, o.settle_ms);
  o.ready_timeout_ms = pick(in->ready_timeout_ms, o.ready_timeout_ms);
  o.execute_timeout_ms = pick(in->execute_timeout_ms, o.execute_timeout_ms);
  o.retry_ms = pick(in->retry_ms, o.retry_ms);
  return o;
}

// The session is held by pointer: the registry's entry is what the object lives in.
template <class R, class Op>
R with_session(uint32_t session, R failed, Op&& op) {
  // The registry stores a unique_ptr, and the lambda dereferences it so that each op gets the
  // session itself.
  return ffi::with_object<SessionPtr>(session, kInvalidHandle, failed,
                                      [&](SessionPtr& s) { return op(*s); });
}

template <class R, class Op>
R with_session(uint32_t session, const uint8_t* data, size_t len, R failed, Op&& op) {
  // The same for an operation on a host byte range, which host_input checks before the handle is
  // looked up.
  return ffi::with_object<SessionPtr>(
      session, kInvalidHandle, data, len, failed,
      [&](SessionPtr& s, ByteView in) { return op(*s, in); });
}

bool ok_or_error(const zerv::Result<void>& r) {
  if (!r) ffi::set_last_error(r.error().message);
  return r.has_value();
}

// Stores a created or restored session and returns its handle, or records the failure and returns
// 0, which no handle can be.
uint32_t register_session(zerv::Result<SessionPtr> made) {
  if (!made) {
    ffi::set_last_error(made.error().message);
    return 0;
  }
  return ffi::registry<SessionPtr>().insert(std::move(*made));
}

}  // namespace

extern "C" {

ZERV_API uint32_t zerv_session_create(const uint8_t* identity, size_t identity_len,
                                      uint32_t member_id,
                                      const ZervSessionOptions* options) noexcept {
  ffi::clear_last_error();
  const auto in = ffi::host_input(identity, identity_len);
  if (!in) return 0;
  // The identity range is checked first; member_id goes to MemberSession::create without a check
  // here.
  return register_session(MemberSession::create(*in, member_id, options_from(options)));
}

ZERV_API uint32_t zerv_session_restore(const uint8_t* saved, size_t saved_len,
                                       const ZervSessionOptions* options) noexcept {
  ffi::clear_last_error();
  const auto in = ffi::host_input(saved, saved_len);
  if (!in) return 0;
  return register_session(MemberSession::restore(*in, options_from(options)));
}

ZERV_API void zerv_session_destroy(uint32_t session) noexcept {
  // Removing the handle drops only the registry's reference, so a call still running on the
  // session finishes on its own reference.
  ffi::registry<SessionPtr>().remove(session);
}

ZERV_API bool zerv_session_create_group(uint32_t session) noexcept {
  return with_session(session, false,
                      [](MemberSession& s) { return ok_or_error(s.create_group()); });
}

ZERV_API ZervBuffer zerv_session_key_package(uint32_t session) noexcept {
  return with_session(session, ffi::kEmptyBuffer, [](MemberSession& s) {
    auto kp = s.key_package();
    // A failed key package leaves an empty buffer with its message as the last error.
    if (!kp) {
      ffi::set_last_error(kp.error().message);
      return ffi::kEmptyBuffer;
    }
    return ffi::to_buffer(*kp);
  });
}

ZERV_API bool zerv_session_propose_add(uint32_t session, const uint8_t* key_package,
                                       size_t key_package_len) noexcept {
  return with_session(session, key_package, key_package_len, false,
                      [](MemberSession& s, ByteView kp) { return ok_or_error(s.propose_add(kp)); });
}

ZERV_API bool zerv_session_propose_remove(uint32_t session, const uint8_t* identity,
                                          size_t identity_len) noexcept {
  return with_session(session, identity, identity_len, false, [](MemberSession& s, ByteView id) {
    return ok_or_error(s.propose_remove(id));
  });
}

ZERV_API bool zerv_session_propose_update(uint32_t session) noexcept {
  return with_session(session, false,
                      [](MemberSession& s) { return ok_or_error(s.propose_update()); });
}

ZERV_API bool zerv_session_send_audio(uint32_t session, const uint8_t* frame, size_t frame_len,
                                      uint64_t rtp_timestamp, uint8_t format) noexcept {
  return with_session(session, frame, frame_len, false, [&](MemberSession& s, ByteView f) {
    // rtp_timestamp and format are passed through unchanged; the frame range is the only input
    // checked here.
    return ok_or_error(s.send_audio(f, rtp_timestamp, format));
  });
}

ZERV_API bool zerv_session_send_text(uint32_t session, const uint8_t* text, size_t text_len,
                                     uint8_t format) noexcept {
  return with_session(session, text, text_len, false, [&](MemberSession& s, ByteView t) {
    // The bytes are viewed as chars with no UTF-8 check here, and the view points into the host's
    // memory only for this call.
    return ok_or_error(
        s.send_text(std::string_view(reinterpret_cast<const char*>(t.data()), t.size()), format));
  });
}

ZERV_API bool zerv_session_send_signal(uint32_t session, uint32_t signal_type, uint32_t role_claim,
                                       uint32_t request_id, const uint8_t* args, size_t args_len,
                                       uint8_t format) noexcept {
  return with_session(session, args, args_len, false, [&](MemberSession& s, ByteView a) {
    // signal_type, role_claim and request_id reach the session unchecked here, unlike in
    // myrk_client_send_with_args, which refuses an unknown signal type up front.
    return ok_or_error(s.send_signal(signal_type, role_claim, request_id, a, format));
  });
}

ZERV_API char* zerv_session_receive(uint32_t session, const uint8_t* data, size_t len) noexcept {
  // receive and take_events_json run under one lock, so no other call on this session comes
  // between them; a refused range or an unknown handle gives "[]".
  const std::string events =
      with_session(session, data, len, std::string("[]"), [](MemberSession& s, ByteView in) {
        s.receive(in);
        return s.take_events_json();
      });
  return ffi::to_c_string(events);
}

ZERV_API char* zerv_session_tick(uint32_t session, uint64_t now_ms) noexcept {
  const std::string events = with_session(session, std::string("[]"), [&](MemberSession& s) {
    // The tick and the draining of the events it queued happen under one lock, as in
    // zerv_session_receive.
    s.tick(now_ms);
    return s.take_events_json();
  });
  return ffi::to_c_string(events);
}

// Drains the queued events without any input; "[]" is also the result for an unknown handle.
ZERV_API char* zerv_session_events(uint32_t session) noexcept {
  const std::string events = with_session(session, std::string("[]"),
                                          [](MemberSession& s) { return s.take_events_json(); });
  return ffi::to_c_string(events);
}

ZERV_API ZervBuffer zerv_session_next_outgoing(uint32_t session, uint8_t* plane,
                                               uint32_t* to) noexcept {
  return with_session(session, ffi::kEmptyBuffer, [&](MemberSession& s) {
    auto out = s.next_outgoing();
    // An empty outgoing queue returns an empty buffer without setting the last error, so the host
    // tells it from a failure by the last error; plane and to are then left untouched.
    if (!out) return ffi::kEmptyBuffer;
    // Either out-pointer may be null, which skips that field.
    if (plane != nullptr) *plane = static_cast<uint8_t>(out->plane);
    if (to != nullptr) *to = out->to;
    return ffi::to_buffer(out->bytes);
  });
}

ZERV_API char* zerv_session_members(uint32_t session) noexcept {
  const std::string json =
      with_session(session, std::string("[]"), [](MemberSession& s) { return s.members_json(); });
  return ffi::to_c_string(json);
}

ZERV_API char* zerv_session_status(uint32_t session) noexcept {
  // An unknown handle yields the text "invalid" instead of a status, with the last error set.
  const std::string status = with_session(session, std::string("invalid"),
                                          [](MemberSession& s) { return std::string(s.status()); });
  return ffi::to_c_string(status);
}

ZERV_API uint64_t zerv_session_epoch(uint32_t session) noexcept {
  // Bypasses with_session, so the last error is neither cleared nor set, and an unknown handle
  // returns 0.
  auto entry = ffi::registry<SessionPtr>().lookup(session);
  if (!entry) return 0;
  std::lock_guard lock(entry->mutex);
  return entry->object->epoch();
}

ZERV_API ZervBuffer zerv_session_epoch_authenticator(uint32_t session) noexcept {
  return with_session(session, ffi::kEmptyBuffer, [](MemberSession& s) {
    auto a = s.epoch_authenticator();
    if (!a) {
      ffi::set_last_error(a.error().message);
      return ffi::kEmptyBuffer;
    }
    return ffi::to_buffer(*a);
  });
}

ZERV_API ZervBuffer zerv_session_save(uint32_t session) noexcept {
  return with_session(session, ffi::kEmptyBuffer, [](MemberSession& s) {
    // Saving happens under the session's lock, so no other call on the session runs while it is in
    // progress.
    auto saved = s.save();
    if (!saved) {
      ffi::set_last_error(saved.error().message);
      return ffi::kEmptyBuffer;
    }
    return ffi::to_buffer(*saved);
  });
}

}  // extern "C"
