// Tests of the Node.js bindings: that every wrapper reaches its C function with the right types,
// turns failures into ZervError with the library's reason, and releases what it owns.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import koffi from "koffi";

import * as zs from "../index.js";

const bytes = (...values) => new Uint8Array(values);
const text = (s) => new TextEncoder().encode(s);
const hex = (b) => Buffer.from(b).toString("hex");

// Throws ZervError from `fn` whose reason is, or starts with, `reason`.
function assertFails(call, fn, reason) {
  assert.throws(call, (e) => {
    assert.ok(e instanceof zs.ZervError, `not a ZervError: ${e}`);
    assert.equal(e.function, fn);
    if (reason instanceof RegExp) assert.match(e.reason, reason);
    else assert.equal(e.reason, reason);
    return true;
  });
}

// alice (creator, member 1) and bob (member 2) in one group, nodes bootstrapped, bootstrap
// events drained; every object is closed after the test.
function twoMemberGroup(t) {
  const alice = new zs.Participant("alice");
  const bob = new zs.Participant("bob");
  bob.acceptWelcome(alice.invite(bob.keyPackage()));
  const aliceNode = new zs.Node(1, alice.groupId);
  const bobNode = new zs.Node(2, bob.groupId);
  aliceNode.bootstrapCreator(alice.epoch);
  bobNode.bootstrapJoiner(bob.epoch);
  aliceNode.drainEvents();
  bobNode.drainEvents();
  t.after(() => [alice, bob, aliceNode, bobNode].forEach((o) => o.close()));
  const deliver = (sent) => {
    const events = bobNode.onWire(bob, sent.frame);
    assert.deepEqual(events.map((e) => e.kind), ["payload_received"], JSON.stringify(events));
    return events[0];
  };
  return { alice, bob, aliceNode, bobNode, deliver };
}

describe("interface", () => {
  it("gives the version and error records", () => {
    assert.equal(zs.version(), "tarnwick 1.9.2-rc2 (zerv + druv + vokt + myrk)");
    assert.equal(zs.errorLookup(3).length, 63);
    assert.deepEqual(zs.errorRecord(3), {
      code: 3, class: 3, retryable: true, fatal: false, reason: "ERR_EPOCH_MISMATCH",
      det: new Uint8Array(0),
    });
    assert.equal(zs.errorRecord(0x3002).reason, "ERR_MYRK_UNAUTHORIZED");
    assertFails(() => zs.errorLookup(10), "zerv_error_lookup", "unknown error code 0x000A");
  });

  it("refuses integers out of range instead of cutting them", () => {
    for (const code of [-1, 0x10003, 2 ** 53, 1.5]) {
      assert.throws(() => zs.errorLookup(code), code === 1.5 ? TypeError : RangeError);
    }
    assert.throws(() => zs.errorLookup("3"), TypeError);
    assert.throws(() => new zs.Node(2 ** 32 + 1, new Uint8Array(16)), RangeError);
    // 64-bit arguments take bigint up to 2^64 - 1.
    const gid = new Uint8Array(16);
    assert.ok(zs.frameEncode(1, gid, 2n ** 64n - 1n, 0, 1, 1, 0, 1, null).length > 0);
    assert.throws(() => zs.frameEncode(1, gid, 2n ** 64n, 0, 1, 1, 0, 1, null), RangeError);
  });

  it("encodes frames", () => {
    const gid = Uint8Array.from({ length: 16 }, (_, i) => 0xa0 + i);
    const frame = zs.frameEncode(1, gid, 2, 0, 1, 502, 1, 1, text("hello"));
    assert.ok(frame instanceof Uint8Array);
    assert.equal(frame[0], 0xaa); // a map of ten entries
    assert.ok(hex(frame).endsWith(hex(bytes(0x62, 0x70, 0x6c, 0x45, ...text("hello")))));
    assert.ok(hex(frame).includes(hex(gid)));
    assert.ok(hex(zs.frameEncode(1, gid, 0, 0, 1, 1, 0, 1, null)).endsWith("62706c40"));
    // The library reads exactly 16 bytes of group id: a shorter one must never reach it.
    for (const bad of [new Uint8Array(0), gid.subarray(0, 15), new Uint8Array(17)]) {
      assert.throws(() => zs.frameEncode(1, bad, 2, 0, 1, 502, 1, 1, null), RangeError);
    }
    assert.throws(() => zs.frameEncode(1, gid, 2, 0, 1, 502, 1, 1, "text is not bytes"), TypeError);
  });
});

describe("Participant", () => {
  it("forms a group by Welcome and a third member by commit", () => {
    const [a, b, c] = ["a", "b", "c"].map((n) => new zs.Participant(n));
    try {
      assert.equal(a.epoch, 0n);
      assert.equal(a.groupId.length, 16);
      const kp = b.keyPackage();
      assert.deepEqual(kp, b.keyPackage());
      assert.equal(hex(kp.subarray(0, 4)), "00010001");
      b.acceptWelcome(a.invite(kp));
      const { commit, welcome } = a.inviteFull(c.keyPackage());
      assert.equal(a.epoch, 1n); // pending until finalized
      assert.equal(b.processMessage(commit), zs.ProcessResult.COMMIT);
      a.finalizeCommit();
      b.finalizeCommit();
      c.acceptWelcome(welcome);
      assert.deepEqual([a.epoch, b.epoch, c.epoch], [2n, 2n, 2n]);
      assert.deepEqual(a.groupId, c.groupId);
      assert.deepEqual(b.members(), [
        { leaf: 0, identity: text("a"), self: false },
        { leaf: 1, identity: text("b"), self: true },
        { leaf: 2, identity: text("c"), self: false },
      ]);
      // A removal that is cleared again leaves the epoch where it was.
      a.remove(2);
      a.clearPendingCommit();
      assert.equal(a.epoch, 2n);
      // The removed member is told by the call that processes the commit.
      assertFails(() => a.removeIdentity("nobody"), "zerv_mls_remove_identity",
                  /no member has this identity/);
      const removal = a.removeIdentity(text("b"));
      assert.equal(c.processMessage(removal), zs.ProcessResult.COMMIT);
      assert.equal(b.processMessage(removal), zs.ProcessResult.COMMIT_REMOVES_SELF);
      assert.equal(b.removed, false); // held, not yet applied
      for (const p of [a, b, c]) p.finalizeCommit();
      assert.equal(b.removed, true);
      assert.deepEqual(c.members().map((m) => m.identity), [text("a"), text("c")]);
      assertFails(() => b.update(), "zerv_mls_update", /removed from the group/);
    } finally {
      for (const p of [a, b, c]) p.close();
    }
  });

  it("carries the library's reason on every failure, and changes nothing", () => {
    const alice = new zs.Participant("alice");
    const bob = new zs.Participant("bob");
    try {
      const kp = bob.keyPackage();
      const cases = [
        [() => alice.invite(Uint8Array.from([...kp, 0])), "zerv_mls_invite", /^kp parse: /],
        [() => alice.processMessage(new Uint8Array(0)), "zerv_mls_process_message", /./],
        [() => bob.acceptWelcome(bytes(0)), "zerv_mls_accept_welcome", /./],
        [() => alice.remove(5), "zerv_mls_remove", /./],
        [() => zs.Participant.restore(bytes(1)), "zerv_mls_restore_state", /./],
        [() => new zs.Participant(null, 0xfffffff0).members(), "zerv_mls_members",
         /invalid MLS handle/],
      ];
      for (const [call, fn, reason] of cases) assertFails(call, fn, reason);
      assert.equal(alice.epoch, 0n);
    } finally {
      alice.close();
      bob.close();
    }
  });

  it("restores a state that sends after its own update", () => {
    const alice = new zs.Participant("alice");
    const bob = new zs.Participant("bob");
    bob.acceptWelcome(alice.invite(bob.keyPackage()));
    const copy = zs.Participant.restore(bob.exportState());
    const node = new zs.Node(2, copy.groupId);
    try {
      assert.deepEqual([copy.epoch, copy.groupId], [bob.epoch, bob.groupId]);
      assertFails(() => copy.keyPackage(), "zerv_mls_export_key_package", /./);
      node.bootstrapJoiner(copy.epoch);
      assertFails(() => node.sendControl(copy, zs.ControlOpcode.ACK), "zerv_node_send_control",
                  /restored state/);
      assert.equal(alice.processMessage(copy.update()), zs.ProcessResult.COMMIT);
      alice.finalizeCommit();
      copy.finalizeCommit();
      node.applyTransition(1);
      assert.ok(node.sendControl(copy, zs.ControlOpcode.ACK).frame.length > 0);
      assert.equal(alice.epoch, copy.epoch);
    } finally {
      for (const o of [alice, bob, copy, node]) o.close();
    }
  });

  it("releases its handle on close, and when collected", async () => {
    const probe = koffi.load(zs.libraryPath())
      .func("zerv_mls_group_id", "bool", ["uint32_t", "_Out_ uint8_t *"]);
    const p = new zs.Participant("x");
    const handle = p.handle;
    assert.equal(probe(handle, new Uint8Array(16)), true);
    p.close();
    assert.equal(p.closed, true);
    assert.equal(probe(handle, new Uint8Array(16)), false);
    assert.throws(() => p.epoch, /Participant is closed/);
    p.close(); // closing twice is harmless

    let q = new zs.Participant("y");
    const dropped = q.handle;
    q = null;
    for (let i = 0; i < 50 && probe(dropped, new Uint8Array(16)); i++) {
      global.gc?.();
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    assert.equal(probe(dropped, new Uint8Array(16)), false);
  });
});

describe("Node", () => {
  it("moves through its states", () => {
    const alice = new zs.Participant("alice");
    const node = new zs.Node(9, alice.groupId);
    try {
      assert.deepEqual([node.state, node.epoch, node.lastTransitionId], [zs.NodeState.IDLE, 0n, 0]);
      node.bootstrapCreator(7);
      assert.deepEqual(node.drainEvents().map((e) => e.kind === "state_changed" && e.to),
                       ["CONNECTING", "ESTABLISHING_GROUP", "ACTIVE"]);
      node.applyTransition(5);
      node.setEpoch(100n);
      assert.deepEqual([node.state, node.epoch, node.lastTransitionId],
                       [zs.NodeState.ACTIVE, 100n, 5]);
      assert.deepEqual(node.drainEvents(),
                       [{ kind: "epoch_advanced", epoch: 8, transition_id: 5 }]);
      assertFails(() => node.bootstrapJoiner(7), "zerv_node_bootstrap_joiner",
                  /cannot bootstrap in state ACTIVE/);
    } finally {
      node.close();
      alice.close();
    }
    assert.throws(() => new zs.Node(1, bytes(1, 2)), RangeError);
  });

  it("turns hostile frames into error events, not exceptions", (t) => {
    const { alice, bob, aliceNode, bobNode } = twoMemberGroup(t);
    const sent = aliceNode.sendControl(alice, zs.ControlOpcode.PREPARE_TRANSITION,
                                       { transitionId: 1, args: bytes(1) });
    const [control] = bobNode.onWire(bob, sent.frame);
    assert.equal(control.kind, "control");
    assert.equal(control.kind === "control" && control.opcode, "PREPARE_TRANSITION");
    const forged = Uint8Array.from(sent.frame);
    forged[forged.length - 1] ^= 1;
    for (const frame of [sent.frame, forged, new Uint8Array(9).fill(0xff)]) {
      assert.deepEqual(bobNode.onWire(bob, frame).map((e) => e.kind), ["error"]);
    }
    assertFails(() => aliceNode.sendControl(alice, 11), "zerv_node_send_control",
                "bad opcode 0x000B");
    assertFails(() => bobNode.onWire(12345, sent.frame), "zerv_node_on_wire",
                "bad node/mls handle");
  });
});

describe("clients", () => {
  it("sends and accepts a text", (t) => {
    const g = twoMemberGroup(t);
    const sender = new zs.TextClient();
    const receiver = new zs.TextClient();
    t.after(() => { sender.close(); receiver.close(); });
    const sent = sender.send(g.aliceNode, g.alice, "grüß dich", 42, { callerTag: 258 });
    assert.equal(sent.callerTag, 258);
    const event = g.deliver(sent);
    assert.equal(event.stream_id, 101);
    assert.deepEqual(receiver.accept(g.bobNode.epoch, zs.payload(event), event.codec), {
      status: "new", sender: 1, message_id: 42, text: "grüß dich", reason: null,
    });
    assertFails(() => sender.send(g.aliceNode, g.alice, bytes(0x68, 0xff), 43), "druv_client_send",
                /^utf8: /);
  });

  it("sends audio in every format", (t) => {
    const g = twoMemberGroup(t);
    const sender = new zs.AudioClient();
    const receiver = new zs.AudioClient();
    t.after(() => { sender.close(); receiver.close(); });
    const opus = new Uint8Array(80).fill(0x11);
    Object.values(zs.PayloadFormat).forEach((format, i) => {
      const sent = sender.send(g.aliceNode, g.alice, opus, 7, 960n * BigInt(i + 1), { format });
      const event = g.deliver(sent);
      assert.equal(event.codec, format);
      assert.deepEqual(receiver.accept(g.bobNode.epoch, zs.payload(event), format), {
        status: "new", source: 7, seq: i + 1, bytes: 80,
        opus_b64: Buffer.from(opus).toString("base64"), reason: null,
      });
    });
  });

  it("sends signals with and without arguments", (t) => {
    const g = twoMemberGroup(t);
    const sender = new zs.SignalClient();
    const receiver = new zs.SignalClient();
    t.after(() => { sender.close(); receiver.close(); });
    const mute = bytes(0xa1, 0x00, 0x02); // {0: 2}: mute member 2
    for (const sent of [sender.send(g.aliceNode, g.alice, zs.SignalType.JOIN, 1),
                        sender.send(g.aliceNode, g.alice, zs.SignalType.MUTE, 2,
                                    { roleClaim: 1, args: mute })]) {
      const event = g.deliver(sent);
      assert.equal(receiver.accept(g.bobNode.epoch, zs.payload(event), event.codec).status, "new");
    }
    assertFails(() => sender.send(g.aliceNode, g.alice, 999, 3), "myrk_client_send",
                "bad signal 999");
  });
});

describe("SFrame", () => {
  it("round-trips, refuses a replay and an unknown suite", () => {
    const alice = new zs.Participant("alice");
    const bob = new zs.Participant("bob");
    bob.acceptWelcome(alice.invite(bob.keyPackage()));
    const session = new zs.SframeSession(bob, "media");
    const own = new zs.SframeSession(alice, "media");
    const encryptor = own.encryptor(alice, 0x12);
    try {
      const ciphertext = encryptor.encrypt(text("frame"), text("rtp"));
      assert.deepEqual(session.decrypt(ciphertext, text("rtp")),
                       { payload: text("frame"), senderId: 0x12 });
      assertFails(() => session.decrypt(ciphertext, text("rtp")), "zerv_sframe_decrypt", /./);
      assert.deepEqual(session.decrypt(encryptor.encrypt(new Uint8Array(0))),
                       { payload: new Uint8Array(0), senderId: 0x12 });
      assertFails(() => new zs.SframeSession(alice, "media", 2), "zerv_sframe_session_create",
                  "unknown ciphersuite 2");
    } finally {
      for (const o of [encryptor, own, session, alice, bob]) o.close();
    }
  });
});

describe("Session", () => {
  it("adds a member, talks, restores fenced and renews", () => {
    const alice = new zs.Session("alice", 1);
    let bob = new zs.Session("bob", 2);
    const sessions = new Map([[1, alice], [2, bob]]);
    const heard = [];
    let now = 0;
    const run = (done) => {
      for (let step = 0; step < 500 && !done(); step++) {
        now += 10;
        for (const s of sessions.values()) s.tick(now);
        for (let moved = true; moved;) {
          moved = false;
          for (const [from, s] of sessions) {
            for (const m of s.outgoing()) {
              moved = true;
              for (const [to, r] of sessions) {
                if (to === from || (m.to !== 0 && m.to !== to)) continue;
                for (const e of r.receive(m.data)) if (e.kind === "text") heard.push(e.text);
              }
            }
          }
        }
      }
      assert.ok(done());
    };
    try {
      alice.createGroup();
      alice.proposeAdd(bob.keyPackage());
      run(() => bob.status === "active");
      assert.deepEqual(alice.members.map((m) => m.memberId), [1, 2]);
      assert.deepEqual(alice.epochAuthenticator, bob.epochAuthenticator);
      alice.sendText("hi bob");
      run(() => heard.length === 1);
      assert.deepEqual(heard, ["hi bob"]);
      const saved = bob.save();
      bob.close();
      bob = zs.Session.restore(saved);
      sessions.set(2, bob);
      assert.equal(bob.status, "fenced");
      assertFails(() => bob.sendAudio(text("frame"), 0), "zerv_session_send_audio",
                  /media is held/);
      run(() => bob.status === "active");
      assert.equal(bob.epoch, 2n);
    } finally {
      alice.close();
      bob.close();
    }
  });
});
