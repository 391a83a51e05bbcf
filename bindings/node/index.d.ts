// Type declarations of the Node.js bindings of libzerv_stack (index.js).

/** Bytes going in: a Uint8Array (Buffer included). Bytes come out as Uint8Array. */
export type Bytes = Uint8Array;
/** Identities, labels and texts: a string (taken as UTF-8) or bytes. */
export type Text = string | Uint8Array;
/** An object that owns a library handle, or the handle number itself. */
export type HandleLike = { readonly handle: number } | number;
/** 64-bit values (epochs, RTP timestamps) go in as number or bigint. */
export type U64 = number | bigint;

/** A failed library call: `function` is the C function, `reason` the library's last error. */
export class ZervError extends Error {
  constructor(fn: string, reason: string);
  readonly function: string;
  readonly reason: string;
}

type Values<T> = T[keyof T];

export const PayloadFormat: { readonly CBOR: 0; readonly PROTOBUF: 1; readonly FLATBUFFERS: 2 };
export type PayloadFormat = Values<typeof PayloadFormat>;
export const StreamType: {
  readonly CONTROL: 0; readonly AUDIO: 1; readonly TEXT: 2; readonly SIGNAL: 3;
};
export type StreamType = Values<typeof StreamType>;
export const NodeState: {
  readonly IDLE: 0; readonly CONNECTING: 1; readonly ESTABLISHING_GROUP: 2; readonly ACTIVE: 3;
  readonly RESYNCING: 4; readonly FAILED: 5; readonly CLOSED: 6;
};
export type NodeState = Values<typeof NodeState>;
export const ControlOpcode: {
  readonly PREPARE_TRANSITION: 1; readonly READY_FOR_TRANSITION: 2;
  readonly EXECUTE_TRANSITION: 3; readonly ABORT_TRANSITION: 4;
  readonly GROUP_STATE_DIGEST_REQUEST: 5; readonly GROUP_STATE_DIGEST_RESPONSE: 6;
  readonly REPORT_INVALID_COMMIT: 7; readonly CAPABILITIES_ADVERTISE: 8; readonly ACK: 9;
  readonly NACK: 10;
};
export type ControlOpcode = Values<typeof ControlOpcode>;
export const SignalType: {
  readonly JOIN: 100; readonly LEAVE: 101; readonly ROLE_CHANGE: 102; readonly MUTE: 200;
  readonly UNMUTE: 201; readonly STREAM_START: 300; readonly STREAM_STOP: 301;
  readonly CODEC_UPDATE: 400;
};
export type SignalType = Values<typeof SignalType>;
export const ProcessResult: {
  readonly COMMIT: 1; readonly APPLICATION: 2; readonly PROPOSAL: 3;
  readonly EXTERNAL_JOIN_PROPOSAL: 4; readonly COMMIT_REMOVES_SELF: 5;
};
export type ProcessResult = Values<typeof ProcessResult>;
export const SframeSuite: {
  readonly AES_128_GCM_SHA256_128: 0; readonly AES_256_GCM_SHA512_128: 1;
};
export type SframeSuite = Values<typeof SframeSuite>;

type StateName = keyof typeof NodeState;
type OpcodeName = keyof typeof ControlOpcode;
type SignalName = keyof typeof SignalType;

/** Node events, as the README's "Events and results" lists them. */
export type NodeEvent =
  | { kind: "state_changed"; from: StateName; to: StateName }
  | {
      kind: "payload_received"; stream_type: "audio" | "text" | "signal"; stream_type_code: number;
      stream_id: number; sequence_no: number; flags: number; codec: PayloadFormat;
      plaintext_b64: string;
    }
  | {
      kind: "control"; from: number; opcode: OpcodeName; opcode_code: number;
      transition_id: number; request_id: number; args_b64: string;
    }
  | {
      kind: "error"; code: number; code_hex: string; class: number; retryable: boolean;
      fatal: boolean; reason: string;
    }
  | { kind: "epoch_advanced"; epoch: number; transition_id: number }
  | { kind: "coordinator_claim"; claimant: number }
  | { kind: "coordinator_election_needed" | "became_coordinator" };

export interface AudioResult {
  status: "new" | "late" | "error"; source: number | null; seq: number | null;
  bytes: number | null; opus_b64: string | null; reason: string | null;
}
export interface SignalResult {
  status: "new" | "duplicate" | "error"; signal: SignalName | null; signal_code: number | null;
  sender: number | null; role_claim: number | null; request_id: number | null;
  reason: string | null;
}
export interface TextResult {
  status: "new" | "duplicate" | "error"; sender: number | null; message_id: number | null;
  text: string | null; reason: string | null;
}

/** A send result: the caller's tag and the frame to carry to the other members. */
export interface Outbound {
  callerTag: number;
  frame: Uint8Array;
}

export interface Member {
  leaf: number;
  /** The bytes of a basic credential; null for another credential type. */
  identity: Uint8Array | null;
  self: boolean;
}

/** Owns one library handle; releases it on close(), a `using` block's end or collection. */
declare class Handle {
  /** The library's handle number; throws once closed. */
  readonly handle: number;
  readonly closed: boolean;
  /** Releases the handle; later calls on the object throw. Idempotent. */
  close(): void;
  [Symbol.dispose](): void;
}

/** One member's MLS identity and group: alone in a fresh group at epoch 0 when new. */
export class Participant extends Handle {
  constructor(identity: Text | null);
  /** A new participant from a blob written by exportState. */
  static restore(state: Bytes): Participant;
  readonly epoch: bigint;
  /** The group id, 16 bytes. */
  readonly groupId: Uint8Array;
  /** The group's members in leaf order; empty once this member was removed. */
  members(): Member[];
  /** True once a commit that removed this member was applied. */
  readonly removed: boolean;
  keyPackage(): Uint8Array;
  /** Adds a member and applies the commit at once; returns the Welcome. */
  invite(keyPackage: Bytes): Uint8Array;
  /** Adds a member and leaves the commit pending. */
  inviteFull(keyPackage: Bytes): { commit: Uint8Array; welcome: Uint8Array };
  remove(leafIndex: number): Uint8Array;
  removeIdentity(identity: Text): Uint8Array;
  update(): Uint8Array;
  finalizeCommit(): void;
  clearPendingCommit(): void;
  processMessage(message: Bytes): ProcessResult;
  acceptWelcome(welcome: Bytes): void;
  /** The participant's state blob. It holds private keys: store it as a secret. */
  exportState(): Uint8Array;
}

/** One member's session engine for one group; starts IDLE. */
export class Node extends Handle {
  constructor(memberId: number, groupId: Bytes);
  readonly state: NodeState;
  readonly epoch: bigint;
  readonly lastTransitionId: number;
  setEpoch(epoch: U64): void;
  bootstrapCreator(epoch: U64): void;
  bootstrapJoiner(epoch: U64, pendingTransitionId?: number): void;
  applyTransition(transitionId: number): void;
  sendControl(mls: HandleLike, opcode: ControlOpcode | number, options?: {
    transitionId?: number; requestId?: number; args?: Bytes | null; callerTag?: number;
  }): Outbound;
  /** Processes one received frame and returns every event queued on the node. */
  onWire(mls: HandleLike, frame: Bytes): NodeEvent[];
  drainEvents(): NodeEvent[];
}

interface SendOptions {
  format?: PayloadFormat | number;
  callerTag?: number;
}

declare class Client<Result> extends Handle {
  /** Forgets all sequence and duplicate state, as if new. */
  reset(): void;
  /** Classifies one received payload against the receiver's current epoch. */
  accept(epoch: U64, payload: Bytes, format?: PayloadFormat | number): Result;
}

export class AudioClient extends Client<AudioResult> {
  constructor();
  send(node: HandleLike, mls: HandleLike, opus: Bytes, mediaSourceId: number, rtpTimestamp: U64,
       options?: SendOptions): Outbound;
}

export class SignalClient extends Client<SignalResult> {
  constructor();
  send(node: HandleLike, mls: HandleLike, signalType: SignalType | number, requestId: number,
       options?: SendOptions & { roleClaim?: number; args?: Bytes | null }): Outbound;
}

export class TextClient extends Client<TextResult> {
  constructor();
  send(node: HandleLike, mls: HandleLike, text: Text, messageId: U64,
       options?: SendOptions): Outbound;
}

/** The receiving side of SFrame for one group epoch, label and cipher suite. */
export class SframeSession extends Handle {
  constructor(mls: HandleLike, label?: Text, suite?: SframeSuite | number);
  readonly label: Uint8Array;
  readonly suite: SframeSuite | number;
  decrypt(ciphertext: Bytes, metadata?: Bytes | null): { payload: Uint8Array; senderId: number };
  encryptor(mls: HandleLike, senderId: number): SframeEncryptor;
}

/** The sending side of SFrame for one sender id. */
export class SframeEncryptor extends Handle {
  constructor(mls: HandleLike, session: HandleLike, senderId: number, label?: Text,
              suite?: SframeSuite | number);
  encrypt(frame: Bytes, metadata?: Bytes | null): Uint8Array;
}

export function version(): string;
export function lastError(): string;
export function libraryPath(): string;
/** Where the library is looked for, before it is loaded. */
export function findLibrary(): string;
export function available(name: string): boolean;
export function errorLookup(code: number): Uint8Array;
export function errorRecord(code: number): {
  code: number; class: number; retryable: boolean; fatal: boolean; reason: string; det: Uint8Array;
};
export function frameEncode(version: number, groupId: Bytes, epoch: U64, transitionId: number,
                            streamType: StreamType | number, streamId: number, flags: number,
                            seq: number, payload: Bytes | null): Uint8Array;
/** The plaintext bytes of a payload_received event. */
export function payload(event: { plaintext_b64: string }): Uint8Array;

/** Message planes of Session.outgoing(). */
export const Plane: { readonly RELIABLE: 0; readonly MEDIA: 1 };
export type Plane = Values<typeof Plane>;

/** Timing of a session in milliseconds; an absent or 0 field keeps the default. */
export interface SessionOptions {
  quietMs?: number;
  settleMs?: number;
  readyTimeoutMs?: number;
  executeTimeoutMs?: number;
  retryMs?: number;
}

/** A session event: "kind" and the fields the header's "Member session" group lists for it. */
export type SessionEvent = { kind: string; [field: string]: unknown };

/** One member of a group with every host rule built in. */
export class Session extends Handle {
  constructor(identity: Text, memberId: number, options?: SessionOptions);
  /** A session from save(): it sends nothing until the group has applied its own update. */
  static restore(saved: Bytes, options?: SessionOptions): Session;
  createGroup(): void;
  keyPackage(): Uint8Array;
  proposeAdd(keyPackage: Bytes): void;
  proposeRemove(identity: Text): void;
  proposeUpdate(): void;
  sendAudio(frame: Bytes, rtpTimestamp: U64, format?: PayloadFormat | number): void;
  sendText(text: Text, format?: PayloadFormat | number): void;
  sendSignal(signalType: SignalType | number, roleClaim: number, requestId: number,
             args?: Bytes | null, format?: PayloadFormat | number): void;
  receive(data: Bytes): SessionEvent[];
  tick(nowMs: U64): SessionEvent[];
  events(): SessionEvent[];
  outgoing(): Generator<{ plane: Plane; to: number; data: Uint8Array }>;
  readonly members: { memberId: number; identity: Uint8Array; self: boolean }[];
  readonly status: "waiting" | "active" | "transition" | "fenced" | "removed";
  readonly epoch: bigint;
  readonly epochAuthenticator: Uint8Array;
  save(): Uint8Array;
}
