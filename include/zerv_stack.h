/**
 * @file zerv_stack.h
 * @brief libzerv_stack: end-to-end encrypted group sessions behind a flat C interface.
 *
 * The library is passive: it opens no sockets or files, keeps no timers and sends nothing by
 * itself. The host moves every byte it produces, hands back every byte it receives and decides
 * when group transitions take effect. This header compiles as C11 and as C++.
 *
 * @par Handles
 * Every object (MLS participant, node, client, SFrame session or encryptor) is named by a
 * `uint32_t` handle. Each object type numbers its own handles from 1 upwards, so one number can
 * name a node and a participant at once; the function called implies the type. Create functions
 * return 0 on failure. A destroyed handle is not issued again until 2^32 more objects of its type
 * have been created (the numbers then wrap, skipping 0 and every live handle); until then later
 * calls treat it like a number that was never issued. Destroying a handle while another thread is
 * inside a call on the same object is safe: that call finishes on the object, which goes away when
 * it returns.
 *
 * @par Buffers and strings
 * Byte results are ::ZervBuffer values. A null `data` pointer means the call failed. Every
 * buffer that a function returns, successful or not, may be given to zerv_buffer_free(), and each
 * successful one must be given back exactly once; a result without content can come back as a
 * non-null `data` with `len` and `cap` 0, which owns nothing. Text results (JSON, the version,
 * the last error) are NUL-terminated UTF-8 strings that are never null and that the host gives
 * back exactly once with zerv_string_free(); a zero byte inside such a text is replaced by '?'.
 * Giving back a buffer or string twice, or one the library did not return, is undefined.
 *
 * @par Input
 * Byte ranges are passed as a pointer and a length; a null pointer with length 0 is an empty
 * range. The library copies what it keeps and never holds on to host memory after a call
 * returns. Functions that report failures through the last error refuse a range longer than
 * 64 MiB before reading it, with the last error "input too large (N bytes, at most 67108864)".
 * Group ids are passed as pointers to exactly 16 readable bytes.
 *
 * @par The last error
 * Each thread has its own last-error text, read with zerv_last_error() on the thread that made
 * the failing call. A function documented as "clears the last error" empties it on entry, so
 * afterwards it holds either nothing or the reason of that very call. Queries, destroy, reset
 * and release functions leave it alone; their documentation says so.
 *
 * @par Threads
 * Every function may be called from any thread. A call holds the lock of each object it works
 * on for its whole duration, so calls on one object run one after another and calls on
 * different objects run in parallel; when a call needs several objects it locks them in the
 * order client, node, MLS participant. The library starts no threads of its own with one
 * exception: while joining a group (zerv_mls_accept_welcome()) whose tree holds 16 or more
 * members, it checks the members' signatures on the machine's other cores as well: one extra
 * thread per core beside the caller's, at most seven and at most one per 16 members, all of
 * which end before the call returns. Apart from that, the library runs only on the threads that call it. No C++
 * exception crosses this interface; running out of memory terminates the process.
 *
 * @par Byte order
 * Values the library writes for the host outside CBOR, MLS and SFrame encodings (the caller tag
 * before each outbound frame, the commit length of zerv_mls_invite_full()) are little-endian.
 */
#ifndef ZERV_STACK_H
#define ZERV_STACK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/** @cond INTERNAL */
#if defined(__GNUC__)
#define ZERV_API __attribute__((visibility("default")))
#else
#define ZERV_API
#endif

#ifdef __cplusplus
#define ZERV_NOEXCEPT noexcept
extern "C" {
#else
#define ZERV_NOEXCEPT
#endif
/** @endcond */

/**
 * @brief A byte buffer returned by value.
 *
 * A null @c data pointer signals failure. The host reads the first @c len bytes and gives the
 * buffer back once with zerv_buffer_free(). @c cap is the size of the block that @c data points
 * to; a buffer with @c cap 0 owns no memory.
 */
typedef struct ZervBuffer {
  uint8_t* data; /**< First content byte; null on failure. */
  size_t len;    /**< Number of content bytes (never more than @c cap). */
  size_t cap;    /**< Size of the owned block; 0 when the buffer owns nothing. */
} ZervBuffer;

/**
 * @defgroup frame Interface frame
 * @brief The last error, giving results back, and the version.
 * @{
 */

/**
 * @brief A copy of the calling thread's last error.
 *
 * Reading does not change the text: repeated calls return the same text until another call on
 * this thread clears or sets it.
 * @return A new string, "" when there is no error; release it with zerv_string_free().
 */
ZERV_API char* zerv_last_error(void) ZERV_NOEXCEPT;

/**
 * @brief Gives back a buffer returned by the library.
 *
 * Frees the block when @c data is not null and @c cap is not 0; does nothing otherwise, so the
 * empty failure buffer may be passed too. Leaves the last error alone.
 * @param buf The buffer, by value; it must not be used afterwards.
 */
ZERV_API void zerv_buffer_free(ZervBuffer buf) ZERV_NOEXCEPT;

/**
 * @brief Gives back a string returned by the library.
 * @param s The string, or null (ignored). Leaves the last error alone.
 */
ZERV_API void zerv_string_free(char* s) ZERV_NOEXCEPT;

/**
 * @brief The build's version text, "tarnwick 1.9.2-rc2 (zerv + druv + vokt + myrk)".
 * @return A new copy on every call; release it with zerv_string_free(). Leaves the last error
 *         alone.
 */
ZERV_API char* zerv_version(void) ZERV_NOEXCEPT;

/** @} */

/**
 * @defgroup catalogue Error catalogue
 * @brief Protocol error codes and their records.
 * @{
 */

/**
 * @brief The record of a protocol error code, such as the "code" of a node's error event.
 *
 * The record is a CBOR map of six entries: "code", "class", "retryable", "fatal", "reason" (the
 * code's name, such as "ERR_EPOCH_MISMATCH") and "det" (an empty byte string).
 *
 * Does not clear the last error: a successful lookup leaves it as it was.
 * @param code A 16-bit protocol error code.
 * @return The record, owned by the host (release with zerv_buffer_free()); for an unknown code
 *         the empty buffer, and the last error "unknown error code 0x" followed by the code in
 *         four upper-case hexadecimal digits.
 */
ZERV_API ZervBuffer zerv_error_lookup(uint16_t code) ZERV_NOEXCEPT;

/** @} */

/**
 * @defgroup envelope Frame envelope
 * @brief Building a frame envelope by hand, for tools and tests.
 * @{
 */

/**
 * @brief Encodes a frame envelope around a payload, as is.
 *
 * Every argument is written unchanged (no check of the version or the stream type); the payload
 * is placed as given and is not sealed, so a receiving node will not open it. The payload
 * format is 0. Clears the last error; fails (empty buffer and a last error) only when
 * @p group_id is null ("group_id is null") or the payload is over 64 MiB
 * ("input too large (N bytes, at most 67108864)").
 * @param version Envelope version ("v"); nodes accept 1 only.
 * @param group_id 16 readable bytes: the group id ("gid").
 * @param epoch Epoch ("ep").
 * @param transition_id Transition id ("tid").
 * @param stream_type Stream type ("st"): 0 control, 1 audio, 2 text, 3 signal.
 * @param stream_id Stream id ("sid").
 * @param flags Flags ("fl").
 * @param seq Sequence number ("seq").
 * @param payload Payload bytes ("pl"); null gives an empty payload whatever @p payload_len says.
 * @param payload_len Payload length.
 * @return The encoded envelope, owned by the host (release with zerv_buffer_free()).
 */
ZERV_API ZervBuffer zerv_frame_encode_v(uint8_t version, const uint8_t* group_id, uint64_t epoch,
                                        uint32_t transition_id, uint8_t stream_type,
                                        uint32_t stream_id, uint16_t flags, uint32_t seq,
                                        const uint8_t* payload, size_t payload_len) ZERV_NOEXCEPT;

/** @} */

/**
 * @page events Events and results
 *
 * zerv_node_on_wire() and zerv_node_drain_events() return a JSON array of events, oldest first.
 * Each event is an object whose first member, "kind", names it; the members listed for its kind
 * follow in this order, and no others. Each accept function returns one JSON object with every
 * key of its client in the order listed; a key that does not apply to the status is null. The
 * one exception is an unregistered client handle: {"status":"error","reason":"bad client"}.
 * Numbers are unsigned decimal integers; bytes are standard base64 with "=" padding, "" for
 * none. A host should skip event kinds it does not know. The README's section "Events and
 * results" has the same lists as a table, with the simulator's argument conventions.
 *
 * @par Node events
 * - "state_changed": "from", "to": the old and the new state's name ("IDLE", "CONNECTING",
 *   "ESTABLISHING_GROUP", "ACTIVE", "RESYNCING"; no operation reaches "FAILED" or "CLOSED").
 *   Queued by a bootstrap (three of them), by a frame of another epoch (ACTIVE to RESYNCING) and
 *   by a GROUP_STATE_DIGEST_RESPONSE (RESYNCING to ACTIVE).
 * - "payload_received": "stream_type" ("audio", "text" or "signal": the client to hand the
 *   payload to), "stream_type_code" (1, 2 or 3), "stream_id" (the sender's member id × 100 +
 *   lane: 1 text, 2 audio, 3 signal), "sequence_no" (the frame's number in its stream, from 1 in
 *   each epoch), "flags" (the frame's "fl" as sent, not authenticated), "codec" (payload format:
 *   0 CBOR, 1 Protobuf, 2 FlatBuffers; the accept function's @c format), "plaintext_b64" (the
 *   opened payload, for the accept function).
 * - "control": "from" (the sender's member id), "opcode" (its name, such as
 *   "EXECUTE_TRANSITION"), "opcode_code" (1 to 10), "transition_id" and "request_id" (as the
 *   sender passed them), "args_b64" (the arguments, see below).
 * - "error": "code" (the catalogue code, see zerv_error_lookup()), "code_hex" (such as
 *   "0x0005"), "class" and "retryable" (from the catalogue), "fatal" (always false: the frame
 *   was dropped and the node goes on), "reason" (what failed, as text).
 * - "epoch_advanced": "epoch" (the node's new epoch), "transition_id" (the transition applied).
 *   Queued by zerv_node_apply_transition() and by a received EXECUTE_TRANSITION, before its
 *   "control" event.
 * - "coordinator_claim": "claimant" (the member id of a CAPABILITIES_ADVERTISE whose arguments
 *   claim the coordinator role), queued before its "control" event.
 * - "coordinator_election_needed", "became_coordinator": no members; reserved names that no
 *   operation queues.
 *
 * @par Control arguments
 * The library reads the arguments of CAPABILITIES_ADVERTISE only: the bytes 00 F5 anywhere in
 * them claim the coordinator role (canonically A1 00 F5, the CBOR map {0: true}). For every
 * other opcode, GROUP_STATE_DIGEST_REQUEST and GROUP_STATE_DIGEST_RESPONSE included, they are
 * opaque bytes, carried sealed to the other members' "control" events, unread and unchecked:
 * any GROUP_STATE_DIGEST_RESPONSE that opens brings a RESYNCING node back to ACTIVE. What they
 * hold is the hosts' convention.
 *
 * @par Accept results
 * - vokt_client_accept(): "status" ("new"; "late": at or behind the newest frame of its media
 *   source in that epoch, and still returned; "error"), "source" (the media source id), "seq"
 *   (the frame's number in its source, from 1 in each epoch, wrapping after 65535), "bytes" (the
 *   audio frame's length, at most 65536), "opus_b64" (the audio frame as the sender passed it),
 *   "reason".
 * - myrk_client_accept(): "status" ("new"; "duplicate": a request id seen in this epoch, from
 *   any sender; "error"), "signal" and "signal_code" (the type, such as "MUTE" and 200),
 *   "sender" (the member id the sender wrote, not checked against the frame's stream),
 *   "role_claim" (not checked), "request_id", "reason". A "duplicate" carries only "request_id".
 * - druv_client_accept(): "status" ("new"; "duplicate": a (sender, message id) pair seen in this
 *   epoch; "error"), "sender" (the member id the sender wrote, not checked), "message_id",
 *   "text" (or "<binary>" when it is not valid UTF-8), "reason".
 *
 * "reason" is set on "error" only, and an "error" sets nothing else.
 */

/**
 * @defgroup session Member session
 * @brief One member of a group with every host rule built in: the session owns the member's MLS
 * participant, node, clients and SFrame keys and runs every transition itself.
 *
 * The session is passive like the rest of the library. The host hands it every byte that
 * arrived for the member (zerv_session_receive()) and the time (zerv_session_tick(), at least
 * every 20 ms), takes every message it must send (zerv_session_next_outgoing(), after each call)
 * and reads the events of what happened (returned by zerv_session_receive() and
 * zerv_session_tick(), or taken with zerv_session_events()).
 *
 * @par Members
 * A session member has a member id (1 to 42,949,672, unique in the group: its streams and their
 * nonces derive from it) and an identity (1 to 1,024 bytes). Its MLS identity is the member id
 * (4 bytes, big-endian) followed by the identity, so every member reads the same roster from the
 * group (zerv_session_members()). A session member can be added only by a session; a proposal
 * to add a member id already in the group is refused, and a member that finds its own id on
 * another leaf stops sending (an "error" event with "source": "roster").
 *
 * @par Transitions
 * Any member may propose adding a key package (zerv_session_key_package() of the joiner),
 * removing a member by identity, or renewing its own keys. Proposals queue; each runs when no
 * other transition is under way. The proposer sends PREPARE_TRANSITION with the commit inside;
 * every member stops its media, processes the commit and answers READY_FOR_TRANSITION; once
 * every member that can answer has (not the member being removed or renewing), the proposer
 * waits "quiet_ms" and sends EXECUTE_TRANSITION and, for an add, the Welcome to the joiner; every
 * member merges the commit, enters the next epoch with new SFrame keys and sends media again
 * after "settle_ms". The transition id is the epoch it leads to. Of two proposals at once the
 * lowest member id wins, and the other proposer builds its proposal again in the next epoch
 * ("proposal_deferred"). With a READY missing after "ready_timeout_ms" the proposer sends
 * ABORT_TRANSITION ("transition_aborted" names the members that did not answer); a member that
 * sees no EXECUTE within "execute_timeout_ms" of the PREPARE gives the transition up.
 *
 * @par Restarts
 * zerv_session_save() may be called at any time; the blob holds the member's private keys. A
 * restored session sends nothing and takes no data frame until a commit of its own is merged:
 * it sends its own update commit to one member (an update request, repeated every "retry_ms"
 * to the next member in turn), which proposes it; the restored member is excused from READY
 * meanwhile. Its status reads "fenced" until then. Every restored copy of one blob is fenced, so
 * no (key, nonce) pair is used twice however often a blob is restored.
 *
 * @par Messages to send
 * zerv_session_next_outgoing() gives one message at a time with its plane and destination:
 * plane 0 (reliable: control frames with commits, Welcomes, update requests; in order and without
 * loss) or 1 (media: audio, text and signal frames, which may be lost, reordered or repeated);
 * destination 0 for every member of the group, else the member id of one member (for a Welcome,
 * the joiner). The host delivers each message to zerv_session_receive() of its destinations.
 *
 * @par Events
 * A JSON array of objects, each with a "kind":
 * - "joined" ("epoch"): this member made a group or entered one by a Welcome;
 * - "transition_started" ("transition_id", "proposer", "change": "add", "remove" or "update",
 *   "subject": the member id added, removed or renewed);
 * - "epoch_changed" ("epoch", "transition_id", "change"), then "member_joined" / "member_left"
 *   ("member_id", "identity_b64") for each change of the roster;
 * - "transition_aborted" ("transition_id", "proposer", "change", "reason", "missing": member ids
 *   whose READY did not come);
 * - "proposal_deferred" ("change", "reason"), "proposal_failed" ("change", "reason");
 * - "removed" ("epoch", and "reason" when the group moved on under a commit this member could
 *   not process): this member is out of the group, and the session does nothing more;
 * - "audio" ("from", "identity_b64", "status": "new" or "late", "source", "seq", "sframe_ctr":
 *   the frame's SFrame counter, "audio_b64": the frame as sent), "text" ("from", "identity_b64",
 * "message_id", "text"), "signal" ("from", "identity_b64", "signal_code", "role_claim",
 * "request_id", "args_b64"); repeated texts and signals are dropped;
 * - "state_changed" ("from", "to": node states); a RESYNCING node asks another member for a
 *   group-state digest every "retry_ms" until the answer brings it back to ACTIVE;
 * - "error" ("source", "reason", and "code" for frames the node refused): nothing failed for
 *   good; the session goes on.
 *
 * Every function except zerv_session_destroy() and zerv_session_epoch() clears the last error
 * on entry; an unregistered handle sets "invalid session handle".
 * @{
 */

/** @brief Timing of a session, in milliseconds; a field left 0 takes its default. */
typedef struct ZervSessionOptions {
  uint32_t quiet_ms;           /**< after the last READY, before EXECUTE (default 40) */
  uint32_t settle_ms;          /**< after entering an epoch, before media (default 60) */
  uint32_t ready_timeout_ms;   /**< READY collection, then ABORT (default 2000) */
  uint32_t execute_timeout_ms; /**< PREPARE to EXECUTE at most, then given up (default 5000) */
  uint32_t retry_ms;           /**< update and resynchronisation requests (default 1000) */
} ZervSessionOptions;

/**
 * @brief Creates a member that is in no group yet: it makes one (zerv_session_create_group())
 * or is added by a member of one (zerv_session_key_package()).
 * @param identity The identity, 1 to 1,024 bytes.
 * @param identity_len Length of @p identity.
 * @param member_id 1 to 42,949,672, unique in the group.
 * @param options Timing, or null for the defaults.
 * @return The session's handle, or 0 with the last error set.
 */
ZERV_API uint32_t zerv_session_create(const uint8_t* identity, size_t identity_len,
                                      uint32_t member_id,
                                      const ZervSessionOptions* options) ZERV_NOEXCEPT;

/**
 * @brief Rebuilds a session from zerv_session_save(); fenced until its own update is merged.
 * @param saved The saved blob.
 * @param saved_len Length of @p saved.
 * @param options Timing, or null for the defaults (timing is not saved).
 * @return The session's handle, or 0 with the last error set ("session: not a saved session",
 *         or the MLS layer's reason).
 */
ZERV_API uint32_t zerv_session_restore(const uint8_t* saved, size_t saved_len,
                                       const ZervSessionOptions* options) ZERV_NOEXCEPT;

/**
 * @brief Releases a session; unknown handles are ignored. Leaves the last error alone.
 * @param session A session handle.
 */
ZERV_API void zerv_session_destroy(uint32_t session) ZERV_NOEXCEPT;

/**
 * @brief Makes this member the only member of a new group at epoch 0.
 * @param session A session handle.
 * @return false with the last error when it is in a group already.
 */
ZERV_API bool zerv_session_create_group(uint32_t session) ZERV_NOEXCEPT;

/**
 * @brief The key package by which a member of a group adds this one; fails once the member is in
 * a group.
 * @param session A session handle.
 * @return The key package; release it with zerv_buffer_free().
 */
ZERV_API ZervBuffer zerv_session_key_package(uint32_t session) ZERV_NOEXCEPT;

/**
 * @brief Proposes adding the member of a key package (bare or as an MLSMessage).
 * @param session A session handle.
 * @param key_package The joiner's zerv_session_key_package().
 * @param key_package_len Length of @p key_package.
 * @return false with the last error when this member is in no group, the key package is no
 *         session member's, or its member id is in the group already.
 */
ZERV_API bool zerv_session_propose_add(uint32_t session, const uint8_t* key_package,
                                       size_t key_package_len) ZERV_NOEXCEPT;

/**
 * @brief Proposes removing the member with this identity (not this member itself).
 * @param session A session handle.
 * @param identity The identity the member was created with.
 * @param identity_len Length of @p identity.
 * @return false with the last error when no member has the identity.
 */
ZERV_API bool zerv_session_propose_remove(uint32_t session, const uint8_t* identity,
                                          size_t identity_len) ZERV_NOEXCEPT;

/**
 * @brief Proposes renewing this member's own keys (a commit with a fresh path).
 * @param session A session handle.
 * @return false with the last error when the member is in no group or is restored and not yet
 *         renewed (it asks for that update by itself).
 */
ZERV_API bool zerv_session_propose_update(uint32_t session) ZERV_NOEXCEPT;

/**
 * @brief Sends one audio frame: protected with SFrame under this member's key of the epoch, then
 * carried on its audio stream.
 * @param session A session handle.
 * @param frame The encoded audio frame (at most 65,536 bytes).
 * @param frame_len Length of @p frame.
 * @param rtp_timestamp The frame's RTP timestamp.
 * @param format Payload format: 0 CBOR, 1 Protobuf, 2 FlatBuffers.
 * @return false with the last error while media is held (a transition under way, the new epoch
 *         settling, or restored and not yet renewed): audio is not queued.
 */
ZERV_API bool zerv_session_send_audio(uint32_t session, const uint8_t* frame, size_t frame_len,
                                      uint64_t rtp_timestamp, uint8_t format) ZERV_NOEXCEPT;

/**
 * @brief Sends a chat text (UTF-8); held while media is held and sent when it flows again (up to
 * 256 texts and signals).
 * @param session A session handle.
 * @param text The text, UTF-8.
 * @param text_len Length of @p text.
 * @param format Payload format: 0 CBOR, 1 Protobuf, 2 FlatBuffers.
 * @return false with the last error for text that is not UTF-8 or too many held.
 */
ZERV_API bool zerv_session_send_text(uint32_t session, const uint8_t* text, size_t text_len,
                                     uint8_t format) ZERV_NOEXCEPT;

/**
 * @brief Sends a signal with its argument block (as myrk_client_send_with_args()); held like a
 * text.
 * @param session A session handle.
 * @param signal_type The signal's type code.
 * @param role_claim The role the sender claims.
 * @param request_id Unique among all senders of the epoch (receivers drop repeats).
 * @param args The CBOR argument block; may be null when @p args_len is 0.
 * @param args_len Length of @p args.
 * @param format Payload format: 0 CBOR, 1 Protobuf, 2 FlatBuffers.
 * @return false with the last error for an unknown signal type or too many held.
 */
ZERV_API bool zerv_session_send_signal(uint32_t session, uint32_t signal_type, uint32_t role_claim,
                                       uint32_t request_id, const uint8_t* args, size_t args_len,
                                       uint8_t format) ZERV_NOEXCEPT;

/**
 * @brief Hands in one message that arrived for this member (any plane).
 * @param session A session handle.
 * @param data The message as another member's zerv_session_next_outgoing() gave it.
 * @param len Length of @p data.
 * @return The events so far as a JSON array; never null; release with zerv_string_free().
 */
ZERV_API char* zerv_session_receive(uint32_t session, const uint8_t* data,
                                    size_t len) ZERV_NOEXCEPT;

/**
 * @brief Advances the session's clock and runs what is due (EXECUTE after the quiet period,
 * timeouts, repeated requests, held texts).
 * @param session A session handle.
 * @param now_ms Milliseconds from any fixed point; a time earlier than one given before counts
 *        as that one.
 * @return The events so far as a JSON array; never null; release with zerv_string_free().
 */
ZERV_API char* zerv_session_tick(uint32_t session, uint64_t now_ms) ZERV_NOEXCEPT;

/**
 * @brief Takes the events so far.
 * @param session A session handle.
 * @return A JSON array; never null; release it with zerv_string_free().
 */
ZERV_API char* zerv_session_events(uint32_t session) ZERV_NOEXCEPT;

/**
 * @brief Takes the next message to send.
 * @param session A session handle.
 * @param plane Receives 0 (reliable) or 1 (media); may be null.
 * @param to Receives the destination: 0 for every member, else one member id; may be null.
 * @return The message, or a buffer with null data when nothing is waiting (the last error then
 *         stays empty).
 */
ZERV_API ZervBuffer zerv_session_next_outgoing(uint32_t session, uint8_t* plane,
                                               uint32_t* to) ZERV_NOEXCEPT;

/**
 * @brief The roster of the current epoch: {"member_id", "identity_b64", "self"} per member,
 * in leaf order.
 * @param session A session handle.
 * @return The JSON array ("[]" before joining and after removal); never null; release it with
 *         zerv_string_free().
 */
ZERV_API char* zerv_session_members(uint32_t session) ZERV_NOEXCEPT;

/**
 * @brief The session's status: "waiting" (in no group yet), "active", "transition", "fenced"
 * (restored, not yet renewed) or "removed".
 * @param session A session handle.
 * @return The status, or "invalid" for an unknown handle; release it with zerv_string_free().
 */
ZERV_API char* zerv_session_status(uint32_t session) ZERV_NOEXCEPT;

/**
 * @brief The member's MLS epoch. Leaves the last error alone.
 * @param session A session handle.
 * @return The epoch, or 0 for an unknown handle.
 */
ZERV_API uint64_t zerv_session_epoch(uint32_t session) ZERV_NOEXCEPT;

/**
 * @brief The epoch authenticator of the current epoch (RFC 9420, section 8.7), 32 bytes: equal at
 * every member that agrees on the group's keys. Members compare it to detect a split group;
 * fails while the member is in no group.
 * @param session A session handle.
 * @return The authenticator; release it with zerv_buffer_free().
 */
ZERV_API ZervBuffer zerv_session_epoch_authenticator(uint32_t session) ZERV_NOEXCEPT;

/**
 * @brief The whole session as one blob for zerv_session_restore() (secret: it holds the
 * member's private keys; wipe it once stored).
 * @param session A session handle.
 * @return The blob; release it with zerv_buffer_free().
 */
ZERV_API ZervBuffer zerv_session_save(uint32_t session) ZERV_NOEXCEPT;

/** @} */

/**
 * @defgroup node Node
 * @brief One member's session engine for one group: states, epochs, transitions, control
 * messages, inbound checks and events.
 *
 * A node numbers outbound frames, checks every inbound frame (version, group, epoch, size,
 * stream type, transition binding, replay, authenticity) and queues events for the host, who
 * takes them as a JSON array from zerv_node_on_wire() or zerv_node_drain_events().
 *
 * The node does not own an MLS participant: each call that seals or opens a payload takes an
 * MLS handle as well, and the host keeps the node's epoch equal to the participant's (with
 * zerv_node_apply_transition() or zerv_node_set_epoch() after each applied commit).
 *
 * State codes: 0 IDLE, 1 CONNECTING, 2 ESTABLISHING_GROUP, 3 ACTIVE, 4 RESYNCING, 5 FAILED,
 * 6 CLOSED (reserved). A node may send in ESTABLISHING_GROUP, ACTIVE and RESYNCING; it processes
 * inbound frames in every state.
 *
 * Of these functions only zerv_node_create(), the two bootstraps, zerv_node_send_control() and
 * zerv_node_on_wire() clear the last error; the others leave it alone and report an
 * unregistered handle through their neutral result.
 * @{
 */

/**
 * @brief Creates a node in state IDLE at epoch 0.
 *
 * Clears the last error; fails for a null @p group_id ("group_id is null") and for a member id
 * whose stream ids would wrap around 2^32 and name another member's streams ("member_id N too
 * large: stream ids would wrap (at most 42949672)").
 * @param member_id This member's id, chosen by the host and unique in the group: the sender id
 *        of its control messages and the base of its stream ids (member_id × 100 + lane), at
 *        most 42949672.
 * @param group_id 16 readable bytes: the group's id, as zerv_mls_group_id() gives it.
 * @return The node's handle, or 0 on failure.
 */
ZERV_API uint32_t zerv_node_create(uint32_t member_id, const uint8_t* group_id) ZERV_NOEXCEPT;

/**
 * @brief Destroys a node; its queued events are discarded.
 * @param node A node handle; an unregistered one is ignored. Leaves the last error alone.
 */
ZERV_API void zerv_node_destroy(uint32_t node) ZERV_NOEXCEPT;

/**
 * @brief The node's state code (see the group description).
 * @param node A node handle.
 * @return The state code, or -1 for an unregistered handle. Leaves the last error alone.
 */
ZERV_API int32_t zerv_node_state(uint32_t node) ZERV_NOEXCEPT;

/**
 * @brief The node's epoch.
 * @param node A node handle.
 * @return The epoch, or 0 for an unregistered handle. Leaves the last error alone.
 */
ZERV_API uint64_t zerv_node_epoch(uint32_t node) ZERV_NOEXCEPT;

/**
 * @brief The id of the last transition the node applied.
 * @param node A node handle.
 * @return The transition id (0 before any), or 0 for an unregistered handle. Leaves the last
 *         error alone.
 */
ZERV_API uint32_t zerv_node_last_transition_id(uint32_t node) ZERV_NOEXCEPT;

/**
 * @brief Overwrites the node's epoch and nothing else.
 *
 * No event is queued, the state and transition ids stay, and outbound sequence numbers go on
 * where they were (unlike zerv_node_apply_transition()).
 * @param node A node handle.
 * @param epoch The new epoch.
 * @return false for an unregistered handle, else true. Leaves the last error alone.
 */
ZERV_API bool zerv_node_set_epoch(uint32_t node, uint64_t epoch) ZERV_NOEXCEPT;

/**
 * @brief Brings the node of the group's creator into service at @p epoch.
 *
 * From IDLE the node passes through CONNECTING and ESTABLISHING_GROUP to ACTIVE, queueing three
 * state_changed events. A node bootstraps once: from any other state the call changes nothing
 * and fails.
 *
 * Clears the last error; on failure sets it to "bad node handle" or "invalid state: cannot
 * bootstrap in state …".
 * @param node A node handle.
 * @param epoch The group's current epoch (zerv_mls_epoch() of the member's participant).
 * @return true when the node is now ACTIVE at @p epoch.
 */
ZERV_API bool zerv_node_bootstrap_creator(uint32_t node, uint64_t epoch) ZERV_NOEXCEPT;

/**
 * @brief Brings the node of a member that joined an existing group into service at @p epoch.
 *
 * As zerv_node_bootstrap_creator(); in addition a non-zero @p pending_transition_id records a
 * transition the group has announced but not yet executed, so that its EXECUTE_TRANSITION is
 * accepted.
 * @param node A node handle.
 * @param epoch The group's epoch after joining.
 * @param pending_transition_id An announced transition id, or 0 for none (keeps the current).
 * @return true when the node is now ACTIVE at @p epoch.
 */
ZERV_API bool zerv_node_bootstrap_joiner(uint32_t node, uint64_t epoch,
                                         uint32_t pending_transition_id) ZERV_NOEXCEPT;

/**
 * @brief Moves the node to the next epoch under @p transition_id.
 *
 * The proposer's host calls this once its participant has applied the commit (other members'
 * nodes advance on the received EXECUTE_TRANSITION). The epoch grows by one, the transition
 * becomes the last one, no transition is pending any more, outbound and inbound sequence
 * numbers start afresh, and an epoch_advanced event is queued. Nothing is checked and the state
 * does not change.
 * @param node A node handle.
 * @param transition_id The transition being applied.
 * @return false for an unregistered handle, else true. Leaves the last error alone.
 */
ZERV_API bool zerv_node_apply_transition(uint32_t node, uint32_t transition_id) ZERV_NOEXCEPT;

/**
 * @brief Builds, seals and frames one control message.
 *
 * Opcodes: 1 PREPARE_TRANSITION, 2 READY_FOR_TRANSITION, 3 EXECUTE_TRANSITION, 4
 * ABORT_TRANSITION, 5 GROUP_STATE_DIGEST_REQUEST, 6 GROUP_STATE_DIGEST_RESPONSE, 7
 * REPORT_INVALID_COMMIT, 8 CAPABILITIES_ADVERTISE, 9 ACK, 10 NACK. Sending PREPARE_TRANSITION
 * records @p transition_id as the node's pending transition and ABORT_TRANSITION clears it, even
 * if sealing then fails; sending EXECUTE_TRANSITION does not apply the transition (call
 * zerv_node_apply_transition()). The library never sends a control message by itself.
 *
 * Clears the last error; on failure sets it to "bad opcode 0x…" (checked first), "bad node/mls
 * handle", "invalid state: cannot send in state …" or an "mls: " text.
 * @param node The sending member's node.
 * @param mls The sending member's MLS participant, whose epoch keys the message.
 * @param caller_tag Any value; it comes back as the first four result bytes.
 * @param opcode A control opcode, 1 to 10.
 * @param transition_id The transition the message concerns (any value for other opcodes).
 * @param request_id Any value; carried to the receivers' control event.
 * @param args Argument bytes, opaque to the library except for CAPABILITIES_ADVERTISE; may be
 *        null when @p args_len is 0.
 * @param args_len Length of @p args.
 * @return @p caller_tag (4 bytes, little-endian) followed by the frame to send, owned by the
 *         host (release with zerv_buffer_free()); the empty buffer on failure. Only the bytes
 *         after the tag go to the other members.
 */
ZERV_API ZervBuffer zerv_node_send_control(uint32_t node, uint32_t mls, uint32_t caller_tag,
                                           uint16_t opcode, uint32_t transition_id,
                                           uint32_t request_id, const uint8_t* args,
                                           size_t args_len) ZERV_NOEXCEPT;

/**
 * @brief Processes one received frame and returns every event queued on the node.
 *
 * The frame is checked and, if it passes, opened with @p mls; a control message is acted on by
 * the node, an application payload becomes a payload_received event whose "plaintext_b64" and
 * "codec" the host hands to the matching client's accept function. A frame that fails a check
 * becomes an error event (with a catalogue code, see zerv_error_lookup()), never a failure of
 * the call: nothing that arrives changes the node unless it passed the checks, except that a
 * frame of another epoch moves an ACTIVE node to RESYNCING. No received frame moves a node to
 * FAILED, so error events from this call always carry "fatal": false, whatever the catalogue
 * says of their code (a wrong version or group needs no key, and must not silence the member).
 * The returned array holds, in order, all events queued since the last drain, including those
 * of earlier bootstraps and transitions.
 *
 * Control messages count only from the member that owns the control stream they came on (its
 * "sender_id" × 100); EXECUTE_TRANSITION and ABORT_TRANSITION only from the member whose
 * PREPARE_TRANSITION made the transition pending (the lowest member id among concurrent ones);
 * a PREPARE_TRANSITION only for an id at most 16 past the last applied transition (any id
 * while none is applied yet). A node keeps replay windows for at most 16384 streams per epoch.
 *
 * Clears the last error. When either handle is unregistered, or the frame is longer than
 * 64 MiB, it sets the last error ("bad node/mls handle", "input too large …") and returns "[]"
 * without taking any event from the node.
 * @param node The receiving member's node.
 * @param mls The receiving member's MLS participant.
 * @param data The frame, without the 4-byte caller tag that the sender's result starts with.
 * @param len Length of @p data.
 * @return A JSON array of event objects (never null), owned by the host (release with
 *         zerv_string_free()). Each object has a "kind": "state_changed", "payload_received",
 *         "control", "error", "epoch_advanced" or "coordinator_claim" (the kinds
 *         "coordinator_election_needed" and "became_coordinator" are reserved); @ref events
 *         lists every member of each.
 */
ZERV_API char* zerv_node_on_wire(uint32_t node, uint32_t mls, const uint8_t* data,
                                 size_t len) ZERV_NOEXCEPT;

/**
 * @brief Takes every event queued on the node.
 *
 * For events that no frame brought, for example after a bootstrap or an applied transition.
 * Each event is handed out exactly once, by this function or by zerv_node_on_wire().
 * @param node A node handle.
 * @return A JSON array of event objects as zerv_node_on_wire() returns them (never null; "[]"
 *         when there are none or the handle is unregistered), owned by the host (release with
 *         zerv_string_free()). Leaves the last error alone.
 */
ZERV_API char* zerv_node_drain_events(uint32_t node) ZERV_NOEXCEPT;

/** @} */

/**
 * @defgroup mls MLS participant
 * @brief One member's MLS identity and its one group: key packages, membership changes,
 * commits, received messages, joining and saved state.
 *
 * A new participant is alone in a new group at epoch 0. Commits are carried by the host:
 * a change built by zerv_mls_invite_full(), zerv_mls_remove(), zerv_mls_remove_identity() or
 * zerv_mls_update() stays pending until zerv_mls_finalize_commit(); a commit received with
 * zerv_mls_process_message() is held until zerv_mls_finalize_commit() applies it (or
 * zerv_mls_clear_pending_commit() drops it). The epoch changes only when a commit is applied.
 * zerv_mls_members() tells which leaf holds whom.
 *
 * A member removed by another member's commit learns it from zerv_mls_process_message(), which
 * returns 5 for that commit instead of 1. Once zerv_mls_finalize_commit() has applied it, the
 * participant is removed for good: zerv_mls_members() returns "[]", zerv_mls_epoch() reports the
 * epoch that began without it, node sends fail ("mls: mls engine: frame: this member is no longer
 * in its group"), so do SFrame sessions and encryptors ("MLS export failed: …"), received
 * messages are refused, and building a commit fails with "mls engine: this member was removed
 * from the group". Its saved state restores into the same removed participant; to take part
 * again it needs a new participant and a new invitation.
 *
 * All functions except zerv_mls_destroy() and zerv_mls_epoch() clear the last error on entry.
 * An unregistered handle sets "invalid MLS handle". Failures inside the MLS layer read
 * "mls engine: " followed by what failed ("kp: ", "process: ", "staged: " and so on).
 * @{
 */

/**
 * @brief Creates a participant: a new signature key, a key package and a one-member group at
 * epoch 0 with a random 16-byte group id.
 *
 * Clears the last error and sets it on failure.
 * @param identity The member's identity bytes, placed in its credential as given; not read
 *        when @p identity_len is 0.
 * @param identity_len Length of @p identity.
 * @return The participant's handle, or 0 on failure.
 */
ZERV_API uint32_t zerv_mls_create(const uint8_t* identity, size_t identity_len) ZERV_NOEXCEPT;

/**
 * @brief Destroys a participant and its key package. The other members are not told: a member
 * that leaves must be removed by another member's commit.
 * @param mls A participant handle; an unregistered one is ignored. Leaves the last error alone.
 */
ZERV_API void zerv_mls_destroy(uint32_t mls) ZERV_NOEXCEPT;

/**
 * @brief The epoch of the participant's group.
 * @param mls A participant handle.
 * @return The epoch, or 0 for an unregistered handle (indistinguishable from epoch 0). Leaves
 *         the last error alone.
 */
ZERV_API uint64_t zerv_mls_epoch(uint32_t mls) ZERV_NOEXCEPT;

/**
 * @brief Writes the group's id to @p out.
 *
 * Clears the last error.
 * @param mls A participant handle.
 * @param out 16 writable bytes: the first 16 bytes of the id, zero-padded if it is shorter.
 * @return true; false for an unregistered handle ("invalid MLS handle"), with nothing written.
 */
ZERV_API bool zerv_mls_group_id(uint32_t mls, uint8_t out[16]) ZERV_NOEXCEPT;

/**
 * @brief The members of the participant's group in the current epoch, by leaf.
 *
 * The list is read from the group's tree as the last applied commit left it: a commit that is
 * pending or held changes it only once zerv_mls_finalize_commit() has applied it. Leaves are not
 * filled in join order (a new member takes the leftmost blank leaf), so the host reads the leaf
 * to give zerv_mls_remove() from here, or removes by identity with zerv_mls_remove_identity().
 * Identities are whatever each member put in its credential; nothing makes them unique in a
 * group. Clears the last error.
 * @param mls A participant handle.
 * @return A JSON array, in leaf order, of one object per member: "leaf" (the leaf index),
 *         "identity_b64" (the identity of its basic credential in base64, null for any other
 *         credential type) and "self" (true for this member's own leaf, which is always listed).
 *         A removed member gets "[]"; so does an unregistered handle, with the last error
 *         "invalid MLS handle". Never null; release it with zerv_string_free().
 */
ZERV_API char* zerv_mls_members(uint32_t mls) ZERV_NOEXCEPT;

/**
 * @brief The key package made when the participant was created, for an inviter.
 *
 * Every call returns the same bytes until the key package is used up: once the member is in a
 * group with other members (it joined one by Welcome, or a commit of its own added a member to
 * its group), the key package's private keys are erased and no Welcome can be opened with them.
 * There is no second key package for a participant: to be invited again (for example after a
 * removal) a member creates a new participant. A participant restored from a state saved before
 * its key package was used has it still. Clears the last error.
 * @param mls A participant handle.
 * @return The encoded key package, owned by the host (release with zerv_buffer_free()); the
 *         empty buffer with "invalid MLS handle", or with "mls engine: kp: the key package was
 *         used up when this member entered a group with other members; create a new participant
 *         to be invited again".
 */
ZERV_API ZervBuffer zerv_mls_export_key_package(uint32_t mls) ZERV_NOEXCEPT;

/**
 * @brief Adds the member of a key package and applies the change at once.
 *
 * The commit is not returned, so only a group whose single member is the inviter can follow:
 * use zerv_mls_invite_full() in larger groups. The participant's epoch grows by one. A key
 * package is accepted when its lifetime covers the current time and lasts at most 90 days and an
 * hour (7,779,600 s). Clears the last error; on failure sets it ("kp parse: ", "kp validate: ",
 * an "mls engine: " text, or "transition in progress: pending staged commit exists" while a
 * received commit is held) and leaves the group unchanged.
 * @param mls The inviting participant.
 * @param key_package The invitee's key package, as zerv_mls_export_key_package() gave it.
 * @param key_package_len Length of @p key_package.
 * @return The Welcome for the invitee, owned by the host (release with zerv_buffer_free()); the
 *         empty buffer on failure.
 */
ZERV_API ZervBuffer zerv_mls_invite(uint32_t mls, const uint8_t* key_package,
                                    size_t key_package_len) ZERV_NOEXCEPT;

/**
 * @brief Adds the member of a key package and leaves the commit pending.
 *
 * The host sends the commit to the other members and the Welcome to the invitee; the epoch
 * moves when zerv_mls_finalize_commit() applies the commit. Fails like zerv_mls_invite(), and
 * also while a commit of this participant is already pending.
 * @param mls The inviting participant.
 * @param key_package The invitee's key package.
 * @param key_package_len Length of @p key_package.
 * @return The commit length (4 bytes, little-endian), the commit, then the Welcome; owned by
 *         the host (release with zerv_buffer_free()); the empty buffer on failure.
 */
ZERV_API ZervBuffer zerv_mls_invite_full(uint32_t mls, const uint8_t* key_package,
                                         size_t key_package_len) ZERV_NOEXCEPT;

/**
 * @brief Removes the member at a leaf of the group's tree and leaves the commit pending.
 *
 * zerv_mls_members() gives each member's leaf. The leaf is checked against the width of the
 * tree, blank leaves included, so every member can be removed however the leaves are occupied.
 * The removed member's zerv_mls_process_message() returns 5 for the commit. Clears the last
 * error; on failure sets it: "leaf_index N out of range (group size M)" for a leaf beyond the
 * tree, a "remove_members: " text for a blank leaf, the caller's own leaf or a commit already
 * pending, "transition in progress: pending staged commit exists" while a received commit is
 * held, or "mls engine: this member was removed from the group".
 * @param mls The removing participant.
 * @param leaf_index The leaf of the member to remove.
 * @return The commit for all members (the removed one included), owned by the host (release
 *         with zerv_buffer_free()); the empty buffer on failure.
 */
ZERV_API ZervBuffer zerv_mls_remove(uint32_t mls, uint32_t leaf_index) ZERV_NOEXCEPT;

/**
 * @brief Removes the member whose basic credential carries @p identity and leaves the commit
 * pending.
 *
 * As zerv_mls_remove() for the one leaf whose identity equals @p identity byte for byte. Since
 * nothing makes identities unique, a removal that would be ambiguous is refused: the host picks
 * the leaf from zerv_mls_members() and calls zerv_mls_remove(). Clears the last error; on
 * failure sets it: "mls engine: remove_members: no member has this identity", "mls engine:
 * remove_members: N members have this identity (leaves …): remove one by leaf", the texts of
 * zerv_mls_remove() (the caller's own identity gives "… a member cannot remove its own leaf"),
 * or "input too large …".
 * @param mls The removing participant.
 * @param identity The identity bytes, as "identity_b64" of zerv_mls_members() gives them; may be
 *        null when @p identity_len is 0.
 * @param identity_len Length of @p identity.
 * @return The commit for all members (the removed one included), owned by the host (release
 *         with zerv_buffer_free()); the empty buffer on failure.
 */
ZERV_API ZervBuffer zerv_mls_remove_identity(uint32_t mls, const uint8_t* identity,
                                             size_t identity_len) ZERV_NOEXCEPT;

/**
 * @brief Builds a commit that only renews this member's own keys (a self-update) and leaves it
 * pending.
 *
 * The commit carries fresh path secrets, so the next epoch's keys are new to everyone, this
 * member's earlier copies included. It is how a member restored from a saved state gets back to
 * sending (see zerv_mls_restore_state()), and it gives the group post-compromise security. The
 * host carries the commit to every other member like any other; the epoch moves when
 * zerv_mls_finalize_commit() applies it. Clears the last error; on failure sets it: an
 * "update: " text within an "mls engine: " text (for example while a commit of this participant
 * is already pending), "transition in progress: pending staged commit exists" while a
 * received commit is held, or "mls engine: this member was removed from the group".
 * @param mls A participant handle.
 * @return The commit for all other members, owned by the host (release with
 *         zerv_buffer_free()); the empty buffer on failure.
 */
ZERV_API ZervBuffer zerv_mls_update(uint32_t mls) ZERV_NOEXCEPT;

/**
 * @brief Applies the held received commit, if any; otherwise the participant's own pending
 * commit, if any.
 *
 * Each applied commit moves the epoch by one; with nothing to apply the call succeeds and
 * nothing changes. When a received commit is applied, the participant's own pending commit (a
 * competing change of the same epoch) is discarded. Applying a commit that removes this member
 * (zerv_mls_process_message() returned 5) succeeds and leaves the participant removed (see the
 * group description). Clears the last error; on failure sets it
 * ("mls engine: merge_staged: …" or "mls engine: merge_pending: …"); a held commit that fails is
 * dropped.
 * @param mls A participant handle.
 * @return true on success, false on failure.
 */
ZERV_API bool zerv_mls_finalize_commit(uint32_t mls) ZERV_NOEXCEPT;

/**
 * @brief Drops the held received commit and discards the participant's own pending commit.
 *
 * The epoch does not change. Clears the last error and sets it on failure.
 * @param mls A participant handle.
 * @return true on success, false on failure.
 */
ZERV_API bool zerv_mls_clear_pending_commit(uint32_t mls) ZERV_NOEXCEPT;

/**
 * @brief Processes one MLS message of the participant's group.
 *
 * The message is authenticated and checked against the current epoch; a valid commit is held
 * (not applied) until zerv_mls_finalize_commit(). One commit is held at a time: while one is,
 * any other commit (a rival of the same epoch, or the held one again) is refused before it is
 * opened, so it can still be processed once zerv_mls_clear_pending_commit() has dropped the held
 * one. Proposals sent on their own are checked and then discarded: a commit of this member never
 * covers them. Clears the last error; on failure sets it ("msg parse: ", "expected protocol
 * message, got …", "process: " within an "mls engine: " text, for example "mls engine: process:
 * a commit of this epoch is already held: finalize or clear it first") and the group is
 * unchanged.
 * @param mls A participant handle.
 * @param message One MLS message (a PrivateMessage; the group refuses PublicMessages).
 * @param message_len Length of @p message.
 * @return 1 for a commit (now held), 2 for an application message, 3 for a proposal, 4 for an
 *         external join proposal, 5 for a commit that removes this member (now held: once
 *         zerv_mls_finalize_commit() applies it, this member is out of the group); 0 on failure.
 */
ZERV_API int32_t zerv_mls_process_message(uint32_t mls, const uint8_t* message,
                                          size_t message_len) ZERV_NOEXCEPT;

/**
 * @brief Joins the group of a Welcome made for this participant's key package.
 *
 * Only a participant alone in its group, or one removed from its group, may join: one active in
 * a group with other members is refused ("mls engine: welcome: this member is in a group with
 * other members; create a new participant to join another group"), so no Welcome, solicited or
 * not, takes it out of its group. A key package serves one join: once the participant has been
 * in a group with other members its key package is used up, and the call fails with the text
 * zerv_mls_export_key_package() gives then. The participant's previous group is replaced (its
 * stored secrets erased); identity and signature key stay. Afterwards zerv_mls_epoch() and
 * zerv_mls_group_id() report the joined group. For a group of 16 or more members the
 * signatures of the tree are checked on the machine's other cores as well (see Threads).
 * Clears the last error; on failure sets it (the two texts above, "welcome parse: ", "expected
 * welcome, got …", "staged: " or "into_group: " within an "mls engine: " text) and the
 * participant stays in its group.
 * @param mls A participant handle.
 * @param welcome The Welcome, as the inviter's zerv_mls_invite() or zerv_mls_invite_full()
 *        produced it.
 * @param welcome_len Length of @p welcome.
 * @return true when the participant has joined, false on failure.
 */
ZERV_API bool zerv_mls_accept_welcome(uint32_t mls, const uint8_t* welcome,
                                      size_t welcome_len) ZERV_NOEXCEPT;

/**
 * @brief Saves the participant's state, to be restored with zerv_mls_restore_state().
 *
 * The blob holds the signature private key and the group's secrets in the clear: store it as
 * secret material. A held received commit is saved with it and is still held after restore.
 * Clears the last error and sets it on failure.
 * @param mls A participant handle.
 * @return The state blob, owned by the host (release with zerv_buffer_free()); the empty buffer
 *         on failure.
 */
ZERV_API ZervBuffer zerv_mls_export_state(uint32_t mls) ZERV_NOEXCEPT;

/**
 * @brief Creates a participant from a saved state blob.
 *
 * The new handle continues the saved member in the same group and epoch (its own pending commit
 * included), with its key package if that was not used up when the state was saved.
 *
 * A restored participant sends nothing until it has merged a commit it built itself after the
 * restore (zerv_mls_update(), or an invite or removal), because another copy of the same state
 * (the one that saved it, or another restore of the blob) may already have sealed under every key
 * of the epochs it can reach by processing the group's commits: node sends fail with "restored
 * state: this member sends nothing until a commit of its own is merged (zerv_mls_update)", and
 * so does zerv_sframe_encryptor_create(). Until then its node also refuses data frames (audio,
 * text, signal) with an error event, since it cannot tell them from frames delivered before the
 * restart; control frames still arrive, so the transition that applies the member's commit can
 * be followed (a control message of those epochs may thus be delivered a second time). SFrame
 * sessions (receiving) work as usual. Clears the last error and sets it on failure (a truncated
 * or malformed blob, or one without its group).
 * @param state A blob from zerv_mls_export_state(); only read.
 * @param state_len Length of @p state.
 * @return The new participant's handle, or 0 on failure (nothing is registered then).
 */
ZERV_API uint32_t zerv_mls_restore_state(const uint8_t* state, size_t state_len) ZERV_NOEXCEPT;

/** @} */

/**
 * @defgroup sframe SFrame
 * @brief Media encryption keyed from the MLS group: sessions decrypt, encryptors encrypt.
 *
 * A session and its encryptors take their keys from the participant's epoch at creation, for a
 * label that all members use alike, and never follow later epochs: create new ones after each
 * epoch change. Cipher suites: 0 AES_128_GCM_SHA256_128, 1 AES_256_GCM_SHA512_128. The library
 * does not carry SFrame ciphertexts; the host does.
 *
 * The four functions that can fail clear the last error on entry; the two free functions leave
 * it alone.
 * @{
 */

/**
 * @brief Creates a session that decrypts the group's SFrame media of the current epoch.
 *
 * Clears the last error; on failure sets it: "unknown ciphersuite N", a UTF-8 diagnostic for
 * the label, "invalid MLS handle", or "MLS export failed: …".
 * @param mls The receiving member's participant.
 * @param suite Cipher suite code, 0 or 1.
 * @param label Key label bytes (valid UTF-8, not NUL-terminated, may be empty).
 * @param label_len Length of @p label.
 * @return The session's handle, or 0 on failure.
 */
ZERV_API uint32_t zerv_sframe_session_create(uint32_t mls, uint8_t suite, const uint8_t* label,
                                             size_t label_len) ZERV_NOEXCEPT;

/**
 * @brief Destroys a session and forgets the encryptors made under it; encryptor handles
 * already issued keep working.
 * @param session A session handle; an unregistered one is ignored. Leaves the last error alone.
 */
ZERV_API void zerv_sframe_session_free(uint32_t session) ZERV_NOEXCEPT;

/**
 * @brief Creates an encryptor handle for @p sender_id under @p session.
 *
 * All handles for one (session, sender id) pair share one encryptor; asking again for the pair
 * returns that encryptor (keeping the epoch and label it was made with) without using @p mls,
 * @p suite or @p label. Every encryptor of one key draws from one counter for the life of the
 * process, so a counter never repeats under a key, even across freed and re-created sessions.
 * A participant restored from a saved state makes no encryptor until it has merged a commit of
 * its own (see zerv_mls_restore_state()): another process may have counted under the same key.
 * Clears the last error; on failure sets it: "unknown ciphersuite N", a UTF-8 diagnostic,
 * "invalid session handle", "invalid MLS handle", "MLS export failed: …" or the restored-state
 * text "restored state: this member sends nothing until a commit of its own is merged
 * (zerv_mls_update)".
 * @param mls The sending member's participant.
 * @param session The session the encryptor belongs to.
 * @param sender_id The sender's id, which receivers learn from each frame; unique per member.
 * @param suite Cipher suite code, 0 or 1.
 * @param label Key label bytes (valid UTF-8), as the receivers' sessions use it.
 * @param label_len Length of @p label.
 * @return The encryptor's handle, or 0 on failure.
 */
ZERV_API uint32_t zerv_sframe_encryptor_create(uint32_t mls, uint32_t session, uint32_t sender_id,
                                               uint8_t suite, const uint8_t* label,
                                               size_t label_len) ZERV_NOEXCEPT;

/**
 * @brief Releases an encryptor handle. The encryptor itself lives on with its session.
 * @param encryptor An encryptor handle; an unregistered one is ignored. Leaves the last error
 *        alone.
 */
ZERV_API void zerv_sframe_encryptor_free(uint32_t encryptor) ZERV_NOEXCEPT;

/**
 * @brief Encrypts one media frame.
 *
 * Clears the last error; on failure sets it ("invalid encryptor handle", or the text of an
 * exhausted counter or a sealing failure).
 * @param encryptor An encryptor handle.
 * @param frame The media payload.
 * @param frame_len Length of @p frame.
 * @param metadata Bytes authenticated with the frame but not carried in it (the receiver must
 *        pass the same); null or empty for none.
 * @param metadata_len Length of @p metadata.
 * @return The SFrame ciphertext (header, encrypted payload, tag), owned by the host (release
 *         with zerv_buffer_free()); the empty buffer on failure.
 */
ZERV_API ZervBuffer zerv_sframe_encrypt(uint32_t encryptor, const uint8_t* frame, size_t frame_len,
                                        const uint8_t* metadata, size_t metadata_len) ZERV_NOEXCEPT;

/**
 * @brief Decrypts one SFrame ciphertext.
 *
 * Each (key id, counter) is accepted once within a window of 1024 counters; a ciphertext that
 * fails authentication leaves the window untouched. Clears the last error; on failure sets it
 * ("invalid session handle", or the text of a malformed header, an unknown key id, a replay or
 * an authentication failure).
 * @param session A session handle of the epoch the frame was encrypted in.
 * @param frame The ciphertext.
 * @param frame_len Length of @p frame.
 * @param metadata The metadata the sender authenticated; null or empty for none.
 * @param metadata_len Length of @p metadata.
 * @param sender_out Null, or where the sender id is stored on success only.
 * @return The payload, owned by the host (release with zerv_buffer_free()); an empty payload
 *         comes back with non-null data and length 0. The empty buffer on failure.
 */
ZERV_API ZervBuffer zerv_sframe_decrypt(uint32_t session, const uint8_t* frame, size_t frame_len,
                                        const uint8_t* metadata, size_t metadata_len,
                                        uint32_t* sender_out) ZERV_NOEXCEPT;

/** @} */

/**
 * @defgroup clients Application clients
 * @brief Audio (vokt), signalling (myrk) and text (druv).
 *
 * A client belongs to no node or group: each send takes the node and MLS handles to use for
 * that call, and each accept takes a payload that a node delivered (the decoded "plaintext_b64"
 * of a payload_received event) with the receiving node's epoch and the event's "codec".
 *
 * Payload formats: 0 CBOR, 1 Protobuf, 2 FlatBuffers; codes 3 to 255 are taken as 0.
 *
 * A send returns the caller tag (4 bytes, little-endian) followed by the frame; only the frame
 * goes to the other members. Sends clear the last error and set it on failure: "bad handle"
 * when any of the three handles is unregistered, "node: " followed by the sealing failure (for
 * example "node: invalid state: cannot send in state IDLE").
 *
 * Accepts clear the last error but never set it: every outcome, failures included, is a
 * compact JSON object with a "status"; an unregistered client gives
 * {"status":"error","reason":"bad client"}. Keys that do not apply to a status are null. A
 * client keeps its duplicate state per epoch: a call with another epoch than the previous one
 * starts afresh.
 *
 * Create, destroy and reset functions leave the last error alone; destroy and reset ignore an
 * unregistered handle.
 * @{
 */

/** @brief Creates an audio client. @return Its handle. */
ZERV_API uint32_t vokt_client_create(void) ZERV_NOEXCEPT;

/** @brief Destroys an audio client. @param client An audio client handle. */
ZERV_API void vokt_client_destroy(uint32_t client) ZERV_NOEXCEPT;

/**
 * @brief Returns an audio client to its initial state (sequence numbers, receive marks and
 * history forgotten).
 * @param client An audio client handle.
 */
ZERV_API void vokt_client_reset(uint32_t client) ZERV_NOEXCEPT;

/**
 * @brief Numbers, encodes, seals and frames one Opus frame.
 *
 * Frames are numbered per media source from 1 in each epoch (wrapping after 65535); a failed
 * send still uses up its number.
 * @param client An audio client handle.
 * @param node The sending member's node.
 * @param mls The sending member's participant.
 * @param caller_tag Any value; it comes back as the first four result bytes.
 * @param media_source_id The media source the frame belongs to.
 * @param rtp_timestamp The frame's RTP timestamp, carried as is.
 * @param opus The Opus frame; may be null when @p opus_len is 0.
 * @param opus_len Length of @p opus.
 * @param format Payload format code.
 * @return Caller tag and frame, owned by the host (release with zerv_buffer_free()); the empty
 *         buffer on failure.
 */
ZERV_API ZervBuffer vokt_client_send(uint32_t client, uint32_t node, uint32_t mls,
                                     uint32_t caller_tag, uint32_t media_source_id,
                                     uint64_t rtp_timestamp, const uint8_t* opus, size_t opus_len,
                                     uint8_t format) ZERV_NOEXCEPT;

/**
 * @brief Classifies one received audio payload as new or late.
 *
 * A frame is "late" when its sequence number is at or below the highest seen from its source
 * in its epoch (within half the number space); frames of the previous epochs are still judged
 * for 10 seconds after the client moved on, later they are errors ("epoch stale: …").
 * @param client An audio client handle.
 * @param epoch The receiving node's current epoch.
 * @param data The payload; may be null when @p len is 0.
 * @param len Length of @p data.
 * @param format The "codec" of the payload_received event.
 * @return A JSON object with "status" ("new", "late" or "error"), "source", "seq", "bytes" (the
 *         Opus frame's length), "opus_b64" (the Opus frame) and "reason" (see @ref events);
 *         never null; release it with zerv_string_free().
 */
ZERV_API char* vokt_client_accept(uint32_t client, uint64_t epoch, const uint8_t* data, size_t len,
                                  uint8_t format) ZERV_NOEXCEPT;

/** @brief Creates a signalling client. @return Its handle. */
ZERV_API uint32_t myrk_client_create(void) ZERV_NOEXCEPT;

/** @brief Destroys a signalling client. @param client A signalling client handle. */
ZERV_API void myrk_client_destroy(uint32_t client) ZERV_NOEXCEPT;

/**
 * @brief Returns a signalling client to its initial state (seen request ids forgotten).
 * @param client A signalling client handle.
 */
ZERV_API void myrk_client_reset(uint32_t client) ZERV_NOEXCEPT;

/**
 * @brief Sends a signal without arguments: myrk_client_send_with_args() with an empty block.
 * @param client A signalling client handle.
 * @param node The sending member's node.
 * @param mls The sending member's participant.
 * @param caller_tag Any value; it comes back as the first four result bytes.
 * @param signal_type 100 JOIN, 101 LEAVE, 102 ROLE_CHANGE, 200 MUTE, 201 UNMUTE, 300
 *        STREAM_START, 301 STREAM_STOP or 400 CODEC_UPDATE.
 * @param role_claim The role the sender claims; carried, not checked.
 * @param request_id Chosen by the host; receivers drop repeats of it.
 * @param format Payload format code.
 * @return Caller tag and frame, owned by the host (release with zerv_buffer_free()); the empty
 *         buffer on failure.
 */
ZERV_API ZervBuffer myrk_client_send(uint32_t client, uint32_t node, uint32_t mls,
                                     uint32_t caller_tag, uint32_t signal_type, uint32_t role_claim,
                                     uint32_t request_id, uint8_t format) ZERV_NOEXCEPT;

/**
 * @brief Encodes, seals and frames one signal with an argument block.
 *
 * The block is a CBOR map with unsigned keys that receivers check against the signal type:
 * key 0 target member for MUTE and UNMUTE, keys 0 target member and 1 new role for ROLE_CHANGE,
 * key 0 stream type for STREAM_START and STREAM_STOP, key 0 codec id for CODEC_UPDATE; JOIN and
 * LEAVE take anything. The sender sends it unchecked. Fails with "bad signal N" (checked before
 * the handles) for an unknown signal type.
 * @param client A signalling client handle.
 * @param node The sending member's node.
 * @param mls The sending member's participant.
 * @param caller_tag Any value; it comes back as the first four result bytes.
 * @param signal_type A signal type code (see myrk_client_send()).
 * @param role_claim The role the sender claims.
 * @param request_id Chosen by the host; receivers drop repeats of it.
 * @param args The argument block; null gives an empty block whatever @p args_len says.
 * @param args_len Length of @p args.
 * @param format Payload format code.
 * @return Caller tag and frame, owned by the host (release with zerv_buffer_free()); the empty
 *         buffer on failure.
 */
ZERV_API ZervBuffer myrk_client_send_with_args(uint32_t client, uint32_t node, uint32_t mls,
                                               uint32_t caller_tag, uint32_t signal_type,
                                               uint32_t role_claim, uint32_t request_id,
                                               const uint8_t* args, size_t args_len,
                                               uint8_t format) ZERV_NOEXCEPT;

/**
 * @brief Checks one received signal and classifies it as new or a duplicate.
 *
 * The last 10000 request ids of the epoch are remembered, whoever sent them. A signal of an
 * unknown type or whose argument block does not fit its type is an error and is not
 * remembered.
 * @param client A signalling client handle.
 * @param epoch The receiving node's current epoch.
 * @param data The payload; may be null when @p len is 0.
 * @param len Length of @p data.
 * @param format The "codec" of the payload_received event.
 * @return A JSON object with "status" ("new", "duplicate" or "error"), "signal" (the type's
 *         name), "signal_code", "sender", "role_claim", "request_id" and "reason" (see
 *         @ref events); never null; release it with zerv_string_free().
 */
ZERV_API char* myrk_client_accept(uint32_t client, uint64_t epoch, const uint8_t* data, size_t len,
                                  uint8_t format) ZERV_NOEXCEPT;

/** @brief Creates a text client. @return Its handle. */
ZERV_API uint32_t druv_client_create(void) ZERV_NOEXCEPT;

/** @brief Destroys a text client. @param client A text client handle. */
ZERV_API void druv_client_destroy(uint32_t client) ZERV_NOEXCEPT;

/**
 * @brief Returns a text client to its initial state (seen messages forgotten).
 * @param client A text client handle.
 */
ZERV_API void druv_client_reset(uint32_t client) ZERV_NOEXCEPT;

/**
 * @brief Encodes, seals and frames one chat text.
 *
 * Fails with "utf8: " and the position of the first invalid sequence (checked before the
 * handles) when the text is not valid UTF-8.
 * @param client A text client handle.
 * @param node The sending member's node.
 * @param mls The sending member's participant.
 * @param caller_tag Any value; it comes back as the first four result bytes.
 * @param message_id Chosen by the host; receivers drop repeats of (sender, message id).
 * @param text UTF-8 text, not NUL-terminated; may be null when @p text_len is 0.
 * @param text_len Length of @p text in bytes.
 * @param format Payload format code.
 * @return Caller tag and frame, owned by the host (release with zerv_buffer_free()); the empty
 *         buffer on failure.
 */
ZERV_API ZervBuffer druv_client_send(uint32_t client, uint32_t node, uint32_t mls,
                                     uint32_t caller_tag, uint64_t message_id, const uint8_t* text,
                                     size_t text_len, uint8_t format) ZERV_NOEXCEPT;

/**
 * @brief Classifies one received text as new or a duplicate and returns it.
 *
 * The last 10000 (sender, message id) pairs of the epoch are remembered.
 * @param client A text client handle.
 * @param epoch The receiving node's current epoch.
 * @param data The payload; may be null when @p len is 0.
 * @param len Length of @p data.
 * @param format The "codec" of the payload_received event.
 * @return A JSON object with "status" ("new", "duplicate" or "error"), "sender", "message_id",
 *         "text" (the text, or "<binary>" when it is not valid UTF-8) and "reason" (see
 *         @ref events); never null; release it with zerv_string_free().
 */
ZERV_API char* druv_client_accept(uint32_t client, uint64_t epoch, const uint8_t* data, size_t len,
                                  uint8_t format) ZERV_NOEXCEPT;

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* ZERV_STACK_H */
