// Node.js bindings of libzerv_stack over its C interface (koffi).
//
//   import * as zs from "zerv-stack";
//   using alice = new zs.Participant("alice"), bob = new zs.Participant("bob");   // or close()
//   bob.acceptWelcome(alice.invite(bob.keyPackage()));
//
// The library is found through $ZERV_LIBRARY, else in build/ of the checkout that holds this
// package, else in the libdir that pkg-config gives for zerv_stack, else by the system's loader.
// Objects that own a library handle release it on close(), at the end of a `using` block, or
// when collected. Failed calls throw ZervError with the library's reason; node events and accept
// results are plain objects; bytes go in as Uint8Array (Buffer included) and come out as
// Uint8Array. 64-bit values (epochs, RTP timestamps) come out as bigint and go in as number or
// bigint.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import koffi from "koffi";

const LIBRARY_NAME = "libzerv_stack.so";

export class ZervError extends Error {
  /** @param {string} fn the C function that failed @param {string} reason the library's reason */
  constructor(fn, reason) {
    super(`${fn}: ${reason}`);
    this.name = "ZervError";
    this.function = fn;
    this.reason = reason;
  }
}

function pkgConfigLibdir() {
  try {
    const out = execFileSync("pkg-config", ["--variable=libdir", "zerv_stack"], {
      encoding: "utf8", stdio: ["ignore", "pipe", "ignore"], timeout: 10000,
    }).trim();
    return out || null;
  } catch {
    return null;
  }
}

/** Where the library is looked for (see the top of this file). */
export function findLibrary() {
  if (process.env.ZERV_LIBRARY) return process.env.ZERV_LIBRARY;
  const here = dirname(fileURLToPath(import.meta.url));
  const candidates = [join(here, LIBRARY_NAME), resolve(here, "../../build", LIBRARY_NAME)];
  const libdir = pkgConfigLibdir();
  if (libdir) candidates.push(join(resolve(libdir), LIBRARY_NAME));
  return candidates.find((c) => existsSync(c)) ?? `${LIBRARY_NAME}.1`;
}

// name: [result, ...arguments]. "bytes" is an input byte range (const uint8_t *), "str" a
// returned C string (kept as a pointer so that it can be given back), "buf" a returned ZervBuffer.
const u8 = "uint8_t", u16 = "uint16_t", u32 = "uint32_t", u64 = "uint64_t", size = "size_t";
const bytes = "const uint8_t *", str = "void *", buf = "ZervBuffer";
const SIGNATURES = {
  zerv_last_error: [str],
  zerv_buffer_free: ["void", buf],
  zerv_string_free: ["void", str],
  zerv_version: [str],
  zerv_error_lookup: [buf, u16],
  zerv_frame_encode_v: [buf, u8, bytes, u64, u32, u8, u32, u16, u32, bytes, size],
  zerv_node_create: [u32, u32, bytes],
  zerv_node_destroy: ["void", u32],
  zerv_node_state: ["int32_t", u32],
  zerv_node_epoch: [u64, u32],
  zerv_node_last_transition_id: [u32, u32],
  zerv_node_set_epoch: ["bool", u32, u64],
  zerv_node_bootstrap_creator: ["bool", u32, u64],
  zerv_node_bootstrap_joiner: ["bool", u32, u64, u32],
  zerv_node_apply_transition: ["bool", u32, u32],
  zerv_node_send_control: [buf, u32, u32, u32, u16, u32, u32, bytes, size],
  zerv_node_on_wire: [str, u32, u32, bytes, size],
  zerv_node_drain_events: [str, u32],
  zerv_mls_create: [u32, bytes, size],
  zerv_mls_destroy: ["void", u32],
  zerv_mls_epoch: [u64, u32],
  zerv_mls_group_id: ["bool", u32, "_Out_ uint8_t *"],
  zerv_mls_members: [str, u32],
  zerv_mls_export_key_package: [buf, u32],
  zerv_mls_invite: [buf, u32, bytes, size],
  zerv_mls_invite_full: [buf, u32, bytes, size],
  zerv_mls_remove: [buf, u32, u32],
  zerv_mls_remove_identity: [buf, u32, bytes, size],
  zerv_mls_update: [buf, u32],
  zerv_mls_finalize_commit: ["bool", u32],
  zerv_mls_clear_pending_commit: ["bool", u32],
  zerv_mls_process_message: ["int32_t", u32, bytes, size],
  zerv_mls_accept_welcome: ["bool", u32, bytes, size],
  zerv_mls_export_state: [buf, u32],
  zerv_mls_restore_state: [u32, bytes, size],
  zerv_sframe_session_create: [u32, u32, u8, bytes, size],
  zerv_sframe_session_free: ["void", u32],
  zerv_sframe_encryptor_create: [u32, u32, u32, u32, u8, bytes, size],
  zerv_sframe_encryptor_free: ["void", u32],
  zerv_sframe_encrypt: [buf, u32, bytes, size, bytes, size],
  zerv_sframe_decrypt: [buf, u32, bytes, size, bytes, size, "_Out_ uint32_t *"],
  vokt_client_create: [u32],
  vokt_client_destroy: ["void", u32],
  vokt_client_reset: ["void", u32],
  vokt_client_send: [buf, u32, u32, u32, u32, u32, u64, bytes, size, u8],
  vokt_client_accept: [str, u32, u64, bytes, size, u8],
  myrk_client_create: [u32],
  myrk_client_destroy: ["void", u32],
  myrk_client_reset: ["void", u32],
  myrk_client_send: [buf, u32, u32, u32, u32, u32, u32, u32, u8],
  myrk_client_send_with_args: [buf, u32, u32, u32, u32, u32, u32, u32, bytes, size, u8],
  myrk_client_accept: [str, u32, u64, bytes, size, u8],
  druv_client_create: [u32],
  druv_client_destroy: ["void", u32],
  druv_client_reset: ["void", u32],
  druv_client_send: [buf, u32, u32, u32, u32, u64, bytes, size, u8],
  druv_client_accept: [str, u32, u64, bytes, size, u8],
  zerv_session_create: [u32, bytes, size, u32, "ZervSessionOptions *"],
  zerv_session_restore: [u32, bytes, size, "ZervSessionOptions *"],
  zerv_session_destroy: ["void", u32],
  zerv_session_create_group: ["bool", u32],
  zerv_session_key_package: [buf, u32],
  zerv_session_propose_add: ["bool", u32, bytes, size],
  zerv_session_propose_remove: ["bool", u32, bytes, size],
  zerv_session_propose_update: ["bool", u32],
  zerv_session_send_audio: ["bool", u32, bytes, size, u64, u8],
  zerv_session_send_text: ["bool", u32, bytes, size, u8],
  zerv_session_send_signal: ["bool", u32, u32, u32, u32, bytes, size, u8],
  zerv_session_receive: [str, u32, bytes, size],
  zerv_session_tick: [str, u32, u64],
  zerv_session_events: [str, u32],
  zerv_session_next_outgoing: [buf, u32, "_Out_ uint8_t *", "_Out_ uint32_t *"],
  zerv_session_members: [str, u32],
  zerv_session_status: [str, u32],
  zerv_session_epoch: [u64, u32],
  zerv_session_epoch_authenticator: [buf, u32],
  zerv_session_save: [buf, u32],
};

// The integer argument kinds and their ranges; a value out of range is refused, never cut to its
// low bits (member 2**32 + 1 must not become member 1).
const LIMITS = { uint8_t: 8, uint16_t: 16, uint32_t: 32, uint64_t: 64 };

let loaded = null;
function lib() {
  if (loaded) return loaded;
  const path = findLibrary();
  const dll = koffi.load(path);
  koffi.struct("ZervBuffer", { data: "uint8_t *", len: "size_t", cap: "size_t" });
  koffi.struct("ZervSessionOptions", {
    quiet_ms: "uint32_t", settle_ms: "uint32_t", ready_timeout_ms: "uint32_t",
    execute_timeout_ms: "uint32_t", retry_ms: "uint32_t",
  });
  const fns = {};
  const missing = new Set();
  for (const [name, [result, ...args]] of Object.entries(SIGNATURES)) {
    try {
      fns[name] = dll.func(name, result, args);
    } catch {
      missing.add(name); // a partial build stays usable; calling such a function throws
      fns[name] = () => { throw new ZervError(name, `not exported by ${path}`); };
    }
  }
  loaded = { path, fns, missing };
  return loaded;
}

// Calls `name` with its integer arguments checked against the declared types.
function call(name, ...args) {
  const kinds = SIGNATURES[name].slice(1);
  for (let i = 0; i < args.length; i++) {
    const bits = LIMITS[kinds[i]];
    if (bits !== undefined) args[i] = checkedInt(args[i], bits, `${name} argument ${i + 1}`);
  }
  return lib().fns[name](...args);
}

function checkedInt(value, bits, what) {
  if (typeof value === "number") {
    if (!Number.isInteger(value)) throw new TypeError(`${what}: ${value} is not an integer`);
  } else if (typeof value !== "bigint") {
    throw new TypeError(`${what}: expected an integer, got ${typeof value}`);
  }
  const big = BigInt(value);
  if (big < 0n || big >= 1n << BigInt(bits)) {
    throw new RangeError(`${what}: ${value} is out of range for uint${bits}_t`);
  }
  return bits === 64 ? big : Number(big);
}

function takeString(pointer) {
  if (!pointer) return ""; // never happens: the library's strings are never null
  try {
    return koffi.decode(pointer, "char", -1);
  } finally {
    lib().fns.zerv_string_free(pointer);
  }
}

/** The calling thread's last error text ("" when none). */
export function lastError() {
  return takeString(lib().fns.zerv_last_error());
}

const failure = (fn) => new ZervError(fn, lastError());

function takeBuffer(fn, b) {
  if (b.data === null) throw failure(fn);
  try {
    const n = Number(b.len);
    return n === 0 ? new Uint8Array(0) : Uint8Array.from(koffi.decode(b.data, "uint8_t", n));
  } finally {
    lib().fns.zerv_buffer_free(b);
  }
}

const callBuffer = (fn, ...args) => takeBuffer(fn, call(fn, ...args));
const callString = (fn, ...args) => takeString(call(fn, ...args));

const encoder = new TextEncoder();
const fromBase64 = (text) => new Uint8Array(Buffer.from(text, "base64"));

// A host byte range: a Uint8Array (Buffer included), or null/undefined for none.
function byteRange(data, what) {
  if (data === null || data === undefined) return [null, 0];
  if (!(data instanceof Uint8Array)) throw new TypeError(`${what}: expected a Uint8Array`);
  return [data, data.length];
}

// Identities, labels and texts: a string (taken as UTF-8) or bytes.
const textBytes = (data, what) =>
  typeof data === "string" ? encoder.encode(data) : byteRange(data, what)[0];

function exactBytes(data, n, what) {
  const [bytes_] = byteRange(data, what);
  if (bytes_ === null || bytes_.length !== n) {
    throw new RangeError(`${what} must be ${n} bytes, got ${bytes_ === null ? 0 : bytes_.length}`);
  }
  return bytes_;
}

// ------------------------------------------------------------------------------------------------
// Codes used across the interface (plain numbers are accepted everywhere too).

export const PayloadFormat = Object.freeze({ CBOR: 0, PROTOBUF: 1, FLATBUFFERS: 2 });
export const StreamType = Object.freeze({ CONTROL: 0, AUDIO: 1, TEXT: 2, SIGNAL: 3 });
export const NodeState = Object.freeze({
  IDLE: 0, CONNECTING: 1, ESTABLISHING_GROUP: 2, ACTIVE: 3, RESYNCING: 4, FAILED: 5, CLOSED: 6,
});
export const ControlOpcode = Object.freeze({
  PREPARE_TRANSITION: 1, READY_FOR_TRANSITION: 2, EXECUTE_TRANSITION: 3, ABORT_TRANSITION: 4,
  GROUP_STATE_DIGEST_REQUEST: 5, GROUP_STATE_DIGEST_RESPONSE: 6, REPORT_INVALID_COMMIT: 7,
  CAPABILITIES_ADVERTISE: 8, ACK: 9, NACK: 10,
});
export const SignalType = Object.freeze({
  JOIN: 100, LEAVE: 101, ROLE_CHANGE: 102, MUTE: 200, UNMUTE: 201, STREAM_START: 300,
  STREAM_STOP: 301, CODEC_UPDATE: 400,
});
/** What Participant.processMessage found in a valid message. */
export const ProcessResult = Object.freeze({
  COMMIT: 1, APPLICATION: 2, PROPOSAL: 3, EXTERNAL_JOIN_PROPOSAL: 4, COMMIT_REMOVES_SELF: 5,
});
export const SframeSuite = Object.freeze({ AES_128_GCM_SHA256_128: 0, AES_256_GCM_SHA512_128: 1 });

// ------------------------------------------------------------------------------------------------
// Handles.

const released = new FinalizationRegistry(({ destroy, handle }) => lib().fns[destroy](handle));
const disposeSymbol = Symbol.dispose ?? Symbol.for("nodejs.dispose");

/** Owns one library handle and gives it back exactly once. */
class Handle {
  #handle;
  #destroy;
  #open = true;

  constructor(handle, destroy) {
    this.#handle = handle;
    this.#destroy = destroy;
    released.register(this, { destroy, handle }, this);
  }

  /** The library's handle number, for code that calls the C functions directly. */
  get handle() {
    if (!this.#open) throw new Error(`${this.constructor.name} is closed`);
    return this.#handle;
  }

  get closed() {
    return !this.#open;
  }

  /** Releases the handle; later calls on this object throw. Idempotent. */
  close() {
    if (!this.#open) return;
    this.#open = false;
    released.unregister(this);
    lib().fns[this.#destroy](this.#handle);
  }

  [disposeSymbol]() {
    this.close();
  }
}

const handleOf = (obj) => (obj instanceof Handle ? obj.handle : obj);

function outbound(fn, b) {
  const data = takeBuffer(fn, b);
  const view = new DataView(data.buffer, data.byteOffset, data.length);
  return { callerTag: view.getUint32(0, true), frame: data.subarray(4) };
}

function jsonOrError(fn, text) {
  // An empty list together with a last error means a handle was not registered.
  if (text === "[]") {
    const error = lastError();
    if (error) throw new ZervError(fn, error);
  }
  return JSON.parse(text);
}

/** One member's MLS identity and group (alone in a fresh group at epoch 0 when new). */
export class Participant extends Handle {
  constructor(identity, handle = undefined) {
    if (handle === undefined) {
      const id = textBytes(identity, "identity");
      handle = call("zerv_mls_create", id, id === null ? 0 : id.length);
      if (handle === 0) throw failure("zerv_mls_create");
    }
    super(handle, "zerv_mls_destroy");
  }

  /** A new participant from a blob written by exportState. */
  static restore(state) {
    const [data, n] = byteRange(state, "state");
    const handle = call("zerv_mls_restore_state", data, n);
    if (handle === 0) throw failure("zerv_mls_restore_state");
    return new Participant(null, handle);
  }

  get epoch() {
    return BigInt(call("zerv_mls_epoch", this.handle));
  }

  get groupId() {
    const out = new Uint8Array(16);
    if (!call("zerv_mls_group_id", this.handle, out)) throw failure("zerv_mls_group_id");
    return out;
  }

  members() {
    const list = jsonOrError("zerv_mls_members", callString("zerv_mls_members", this.handle));
    return list.map((m) => ({
      leaf: m.leaf,
      identity: m.identity_b64 === null ? null : fromBase64(m.identity_b64),
      self: m.self,
    }));
  }

  get removed() {
    return this.members().length === 0;
  }

  keyPackage() {
    return callBuffer("zerv_mls_export_key_package", this.handle);
  }

  invite(keyPackage) {
    return callBuffer("zerv_mls_invite", this.handle, ...byteRange(keyPackage, "keyPackage"));
  }

  inviteFull(keyPackage) {
    const r = callBuffer("zerv_mls_invite_full", this.handle,
                         ...byteRange(keyPackage, "keyPackage"));
    const n = r.length >= 4 ? new DataView(r.buffer, r.byteOffset, 4).getUint32(0, true) : -1;
    if (n < 0 || n > r.length - 4) throw new ZervError("zerv_mls_invite_full", "malformed result");
    return { commit: r.slice(4, 4 + n), welcome: r.slice(4 + n) };
  }

  remove(leafIndex) {
    return callBuffer("zerv_mls_remove", this.handle, leafIndex);
  }

  removeIdentity(identity) {
    const id = textBytes(identity, "identity");
    return callBuffer("zerv_mls_remove_identity", this.handle, id, id === null ? 0 : id.length);
  }

  update() {
    return callBuffer("zerv_mls_update", this.handle);
  }

  finalizeCommit() {
    if (!call("zerv_mls_finalize_commit", this.handle)) throw failure("zerv_mls_finalize_commit");
  }

  clearPendingCommit() {
    if (!call("zerv_mls_clear_pending_commit", this.handle)) {
      throw failure("zerv_mls_clear_pending_commit");
    }
  }

  processMessage(message) {
    const r = call("zerv_mls_process_message", this.handle, ...byteRange(message, "message"));
    if (r === 0) throw failure("zerv_mls_process_message");
    if (!Object.values(ProcessResult).includes(r)) {
      throw new ZervError("zerv_mls_process_message", `unexpected result ${r}`);
    }
    return r;
  }

  acceptWelcome(welcome) {
    if (!call("zerv_mls_accept_welcome", this.handle, ...byteRange(welcome, "welcome"))) {
      throw failure("zerv_mls_accept_welcome");
    }
  }

  exportState() {
    return callBuffer("zerv_mls_export_state", this.handle);
  }
}

/** One member's session engine for one group; starts IDLE. */
export class Node extends Handle {
  constructor(memberId, groupId) {
    const gid = exactBytes(groupId, 16, "groupId");
    const handle = call("zerv_node_create", memberId, gid);
    if (handle === 0) throw failure("zerv_node_create");
    super(handle, "zerv_node_destroy");
  }

  // The node's other bool functions fail only for a handle that is no longer registered.
  #check(fn, ok) {
    if (!ok) throw new ZervError(fn, `node handle ${this.handle} is not registered`);
  }

  get state() {
    const code = call("zerv_node_state", this.handle);
    this.#check("zerv_node_state", code >= 0);
    return code;
  }

  get epoch() {
    return BigInt(call("zerv_node_epoch", this.handle));
  }

  get lastTransitionId() {
    return call("zerv_node_last_transition_id", this.handle);
  }

  setEpoch(epoch) {
    this.#check("zerv_node_set_epoch", call("zerv_node_set_epoch", this.handle, epoch));
  }

  bootstrapCreator(epoch) {
    if (!call("zerv_node_bootstrap_creator", this.handle, epoch)) {
      throw failure("zerv_node_bootstrap_creator");
    }
  }

  bootstrapJoiner(epoch, pendingTransitionId = 0) {
    if (!call("zerv_node_bootstrap_joiner", this.handle, epoch, pendingTransitionId)) {
      throw failure("zerv_node_bootstrap_joiner");
    }
  }

  applyTransition(transitionId) {
    this.#check("zerv_node_apply_transition",
                call("zerv_node_apply_transition", this.handle, transitionId));
  }

  sendControl(mls, opcode, { transitionId = 0, requestId = 0, args = null, callerTag = 0 } = {}) {
    return outbound("zerv_node_send_control",
                    call("zerv_node_send_control", this.handle, handleOf(mls), callerTag, opcode,
                         transitionId, requestId, ...byteRange(args, "args")));
  }

  onWire(mls, frame) {
    const text = callString("zerv_node_on_wire", this.handle, handleOf(mls),
                            ...byteRange(frame, "frame"));
    return jsonOrError("zerv_node_on_wire", text);
  }

  drainEvents() {
    return JSON.parse(callString("zerv_node_drain_events", this.handle));
  }
}

class Client extends Handle {
  #prefix;

  constructor(prefix) {
    super(call(`${prefix}_client_create`), `${prefix}_client_destroy`);
    this.#prefix = prefix;
  }

  /** Forgets all sequence and duplicate state, as if new. */
  reset() {
    call(`${this.#prefix}_client_reset`, this.handle);
  }

  /** Classifies one received payload against the receiver's current epoch. */
  accept(epoch, payload, format = PayloadFormat.CBOR) {
    const fn = `${this.#prefix}_client_accept`;
    return JSON.parse(callString(fn, this.handle, epoch, ...byteRange(payload, "payload"), format));
  }
}

export class AudioClient extends Client {
  constructor() {
    super("vokt");
  }

  send(node, mls, opus, mediaSourceId, rtpTimestamp,
       { format = PayloadFormat.CBOR, callerTag = 0 } = {}) {
    return outbound("vokt_client_send",
                    call("vokt_client_send", this.handle, handleOf(node), handleOf(mls), callerTag,
                         mediaSourceId, rtpTimestamp, ...byteRange(opus, "opus"), format));
  }
}

export class SignalClient extends Client {
  constructor() {
    super("myrk");
  }

  send(node, mls, signalType, requestId,
       { roleClaim = 0, args = null, format = PayloadFormat.CBOR, callerTag = 0 } = {}) {
    const common = [this.handle, handleOf(node), handleOf(mls), callerTag, signalType, roleClaim,
                    requestId];
    if (args === null || args === undefined) {
      return outbound("myrk_client_send", call("myrk_client_send", ...common, format));
    }
    return outbound("myrk_client_send_with_args",
                    call("myrk_client_send_with_args", ...common, ...byteRange(args, "args"),
                         format));
  }
}

export class TextClient extends Client {
  constructor() {
    super("druv");
  }

  send(node, mls, text, messageId, { format = PayloadFormat.CBOR, callerTag = 0 } = {}) {
    const data = textBytes(text, "text");
    return outbound("druv_client_send",
                    call("druv_client_send", this.handle, handleOf(node), handleOf(mls), callerTag,
                         messageId, data, data === null ? 0 : data.length, format));
  }
}

/** The receiving side of SFrame for one group epoch, label and cipher suite. */
export class SframeSession extends Handle {
  constructor(mls, label = "", suite = SframeSuite.AES_128_GCM_SHA256_128) {
    const l = textBytes(label, "label") ?? new Uint8Array(0);
    const handle = call("zerv_sframe_session_create", handleOf(mls), suite, l, l.length);
    if (handle === 0) throw failure("zerv_sframe_session_create");
    super(handle, "zerv_sframe_session_free");
    this.label = l;
    this.suite = suite;
  }

  decrypt(ciphertext, metadata = null) {
    const sender = [0];
    const b = call("zerv_sframe_decrypt", this.handle, ...byteRange(ciphertext, "ciphertext"),
                   ...byteRange(metadata, "metadata"), sender);
    return { payload: takeBuffer("zerv_sframe_decrypt", b), senderId: sender[0] };
  }

  encryptor(mls, senderId) {
    return new SframeEncryptor(mls, this, senderId, this.label, this.suite);
  }
}

/** The sending side of SFrame for one sender id. */
export class SframeEncryptor extends Handle {
  constructor(mls, session, senderId, label = "", suite = SframeSuite.AES_128_GCM_SHA256_128) {
    const l = textBytes(label, "label") ?? new Uint8Array(0);
    const handle = call("zerv_sframe_encryptor_create", handleOf(mls), handleOf(session), senderId,
                        suite, l, l.length);
    if (handle === 0) throw failure("zerv_sframe_encryptor_create");
    super(handle, "zerv_sframe_encryptor_free");
  }

  encrypt(frame, metadata = null) {
    return callBuffer("zerv_sframe_encrypt", this.handle, ...byteRange(frame, "frame"),
                      ...byteRange(metadata, "metadata"));
  }
}

// ------------------------------------------------------------------------------------------------
// Module functions.

export function version() {
  return callString("zerv_version");
}

export function libraryPath() {
  return lib().path;
}

/** Whether the loaded library exports the C function of that name. */
export function available(name) {
  return name in SIGNATURES && !lib().missing.has(name);
}

/** The CBOR error record of a protocol error code. */
export function errorLookup(code) {
  return callBuffer("zerv_error_lookup", code);
}

/** The error record of a code as an object: code, class, retryable, fatal, reason, det. */
export function errorRecord(code) {
  return decodeRecord(errorLookup(code));
}

/** A frame envelope around `payload`, placed as given (nothing is sealed). */
export function frameEncode(version_, groupId, epoch, transitionId, streamType, streamId, flags,
                            seq, payload) {
  return callBuffer("zerv_frame_encode_v", version_, exactBytes(groupId, 16, "groupId"), epoch,
                    transitionId, streamType, streamId, flags, seq,
                    ...byteRange(payload, "payload"));
}

/** The plaintext bytes of a payload_received event. */
export function payload(event) {
  return fromBase64(event.plaintext_b64);
}

// The record is one flat CBOR map of text keys to unsigned, boolean, text or byte values.
function decodeRecord(data) {
  let pos = 0;
  const head = () => {
    if (pos >= data.length) throw new Error("truncated error record");
    const major = data[pos] >> 5, info = data[pos] & 0x1f;
    pos += 1;
    if (info < 24) return [major, info];
    const width = { 24: 1, 25: 2, 26: 4 }[info];
    if (width === undefined || pos + width > data.length) throw new Error("malformed error record");
    let value = 0;
    for (let i = 0; i < width; i++) value = value * 256 + data[pos + i];
    pos += width;
    return [major, value];
  };
  const item = () => {
    const [major, value] = head();
    if (major === 0) return value;
    if (major === 2 || major === 3) {
      if (pos + value > data.length) throw new Error("truncated error record");
      const raw = data.slice(pos, pos + value);
      pos += value;
      return major === 2 ? raw : new TextDecoder("utf-8", { fatal: true }).decode(raw);
    }
    if (major === 7 && (value === 20 || value === 21)) return value === 21;
    throw new Error("unexpected item in error record");
  };
  const [major, count] = head();
  if (major !== 5) throw new Error("error record is not a map");
  const out = {};
  for (let i = 0; i < count; i++) out[item()] = item();
  return out;
}

// ------------------------------------------------------------------------------------------------
// The member session.

/** Message planes of Session.outgoing(). */
export const Plane = Object.freeze({ RELIABLE: 0, MEDIA: 1 });

function sessionOptions(o = {}) {
  // 0 keeps the library's default.
  return {
    quiet_ms: o.quietMs ?? 0, settle_ms: o.settleMs ?? 0, ready_timeout_ms: o.readyTimeoutMs ?? 0,
    execute_timeout_ms: o.executeTimeoutMs ?? 0, retry_ms: o.retryMs ?? 0,
  };
}

/** One member of a group with every host rule built in (see the header's "Member session"). */
export class Session extends Handle {
  constructor(identity, memberId, options = {}, handle = undefined) {
    if (handle === undefined) {
      const id = textBytes(identity, "identity");
      handle = call("zerv_session_create", id, id === null ? 0 : id.length, memberId,
                    sessionOptions(options));
      if (handle === 0) throw failure("zerv_session_create");
    }
    super(handle, "zerv_session_destroy");
  }

  /** A session from save(): it sends nothing until the group has applied its own update. */
  static restore(saved, options = {}) {
    const [data, n] = byteRange(saved, "saved");
    const handle = call("zerv_session_restore", data, n, sessionOptions(options));
    if (handle === 0) throw failure("zerv_session_restore");
    return new Session(null, 0, options, handle);
  }

  #ok(fn, ...args) {
    if (!call(fn, this.handle, ...args)) throw failure(fn);
  }

  #events(fn, ...args) {
    return jsonOrError(fn, callString(fn, this.handle, ...args));
  }

  createGroup() { this.#ok("zerv_session_create_group"); }
  keyPackage() { return callBuffer("zerv_session_key_package", this.handle); }
  proposeAdd(keyPackage) {
    this.#ok("zerv_session_propose_add", ...byteRange(keyPackage, "keyPackage"));
  }
  proposeRemove(identity) {
    const id = textBytes(identity, "identity");
    this.#ok("zerv_session_propose_remove", id, id === null ? 0 : id.length);
  }
  proposeUpdate() { this.#ok("zerv_session_propose_update"); }
  /** Throws while media is held (transition, settling, restored). */
  sendAudio(frame, rtpTimestamp, format = PayloadFormat.CBOR) {
    this.#ok("zerv_session_send_audio", ...byteRange(frame, "frame"), rtpTimestamp, format);
  }
  sendText(text, format = PayloadFormat.CBOR) {
    const t = textBytes(text, "text") ?? new Uint8Array(0);
    this.#ok("zerv_session_send_text", t, t.length, format);
  }
  sendSignal(signalType, roleClaim, requestId, args = null, format = PayloadFormat.CBOR) {
    this.#ok("zerv_session_send_signal", signalType, roleClaim, requestId,
             ...byteRange(args, "args"), format);
  }
  /** Hands in one message; returns the events so far. */
  receive(data) { return this.#events("zerv_session_receive", ...byteRange(data, "data")); }
  /** Advances the clock (milliseconds); returns the events so far. */
  tick(nowMs) { return this.#events("zerv_session_tick", nowMs); }
  events() { return this.#events("zerv_session_events"); }
  /** Every message waiting to be sent: { plane, to (0: every member), data }. */
  *outgoing() {
    for (;;) {
      const plane = [0], to = [0];
      const b = call("zerv_session_next_outgoing", this.handle, plane, to);
      if (b.data === null) return;
      yield { plane: plane[0], to: to[0], data: takeBuffer("zerv_session_next_outgoing", b) };
    }
  }
  get members() {
    return this.#events("zerv_session_members").map((m) => ({
      memberId: m.member_id, identity: fromBase64(m.identity_b64), self: m.self,
    }));
  }
  get status() { return callString("zerv_session_status", this.handle); }
  get epoch() { return BigInt(call("zerv_session_epoch", this.handle)); }
  get epochAuthenticator() {
    return callBuffer("zerv_session_epoch_authenticator", this.handle);
  }
  /** The whole session (it holds private keys: store it as a secret). */
  save() { return callBuffer("zerv_session_save", this.handle); }
}
