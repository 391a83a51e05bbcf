// Live interoperability of our MLS participant with ts-mls, an independent RFC 9420
// implementation: ts-mls members and ours form groups together, ciphersuite 1, every handshake a
// PrivateMessage. Our side is driven only through the shared library's C interface (koffi); its
// exporter secret, which that interface does not offer, is read by interop_exporter from a state
// blob saved with zerv_mls_export_state. Adds, removals and self-updates (a commit with an update
// path and no proposals) go both ways; in every epoch all members derive the same exporter secret,
// and each of our members lists, with zerv_mls_members, exactly the leaves of ts-mls's tree.
//
// Environment: ZERV_LIBRARY (libzerv_stack.so) and ZERV_EXPORTER (interop_exporter), set by CTest.
//
// The order of adds, removes and updates is fixed, and chosen so that neither of two faults of ts-mls 1.6.4
// is reached:
//  - ts-mls refuses a valid tree in which two parents on one unmerged leaf's direct path list
//    different unmerged leaves. Neither side puts a path on an add-only commit, so a parent lists
//    an unmerged leaf only when a member is added below an already set parent. Every add below
//    lands on a leaf whose whole direct path is blank at that moment (the tree has just grown, or
//    only removals and updates, which set the committer's own direct path, have set parents), so
//    no parent ever lists an unmerged leaf at all; agree() checks this in every epoch.
//  - ts-mls does not see its own removal when the removing commit also adds a member into the
//    freed leaf. Every commit here adds one member, removes one, or only updates its committer.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
if (!existsSync(`${here}node_modules/ts-mls`) || !existsSync(`${here}node_modules/koffi`)) {
  console.error(`tests/interop: node_modules missing; run \`make interop-deps\` (npm ci in ${here})`);
  process.exit(1);
}
// Node.js 18 (Debian 12) has Web Crypto only as a module; ts-mls reads it as a global.
globalThis.crypto ??= (await import("node:crypto")).webcrypto;
const koffi = (await import("koffi")).default;
const tsmls = await import("ts-mls");
const { decodeKeyPackage, encodeKeyPackage } = await import("ts-mls/keyPackage.js");

const library = process.env.ZERV_LIBRARY;
const exporter = process.env.ZERV_EXPORTER;
assert.ok(library && existsSync(library), "ZERV_LIBRARY must name the built libzerv_stack.so");
assert.ok(exporter && existsSync(exporter), "ZERV_EXPORTER must name the built interop_exporter");

// ---------------------------------------------------------------------------------------------
// Our side, through the C interface.

const lib = koffi.load(library);
koffi.struct("ZervBuffer", { data: "uint8_t *", len: "size_t", cap: "size_t" });
const c = {
  last_error: lib.func("void *zerv_last_error(void)"),
  string_free: lib.func("void zerv_string_free(void *s)"),
  buffer_free: lib.func("void zerv_buffer_free(ZervBuffer buf)"),
  create: lib.func("uint32_t zerv_mls_create(const uint8_t *identity, size_t identity_len)"),
  destroy: lib.func("void zerv_mls_destroy(uint32_t mls)"),
  epoch: lib.func("uint64_t zerv_mls_epoch(uint32_t mls)"),
  group_id: lib.func("bool zerv_mls_group_id(uint32_t mls, _Out_ uint8_t *out)"),
  export_key_package: lib.func("ZervBuffer zerv_mls_export_key_package(uint32_t mls)"),
  invite: lib.func("ZervBuffer zerv_mls_invite(uint32_t mls, const uint8_t *kp, size_t kp_len)"),
  invite_full: lib.func(
    "ZervBuffer zerv_mls_invite_full(uint32_t mls, const uint8_t *kp, size_t kp_len)"),
  remove: lib.func("ZervBuffer zerv_mls_remove(uint32_t mls, uint32_t leaf_index)"),
  remove_identity: lib.func(
    "ZervBuffer zerv_mls_remove_identity(uint32_t mls, const uint8_t *id, size_t id_len)"),
  update: lib.func("ZervBuffer zerv_mls_update(uint32_t mls)"),
  members: lib.func("void *zerv_mls_members(uint32_t mls)"),
  finalize_commit: lib.func("bool zerv_mls_finalize_commit(uint32_t mls)"),
  process_message: lib.func(
    "int32_t zerv_mls_process_message(uint32_t mls, const uint8_t *msg, size_t msg_len)"),
  accept_welcome: lib.func(
    "bool zerv_mls_accept_welcome(uint32_t mls, const uint8_t *welcome, size_t welcome_len)"),
  export_state: lib.func("ZervBuffer zerv_mls_export_state(uint32_t mls)"),
  restore_state: lib.func("uint32_t zerv_mls_restore_state(const uint8_t *state, size_t len)"),
};

// A string the library returned, given back.
function takeString(p) {
  if (!p) return "";
  const text = koffi.decode(p, "char", -1);
  c.string_free(p);
  return text;
}
const lastError = () => takeString(c.last_error());

// The buffer's bytes, with the buffer given back; a failed call (empty buffer) throws its error.
function take(buf, what) {
  if (buf.data === null || buf.len === 0) throw new Error(`${what} failed: ${lastError()}`);
  const bytes = Uint8Array.from(koffi.decode(buf.data, "uint8_t", Number(buf.len)));
  c.buffer_free(buf);
  return bytes;
}

class Ours {
  constructor(name) {
    this.name = name;
    this.handle = c.create(Buffer.from(name), name.length);
    assert.notEqual(this.handle, 0, `zerv_mls_create: ${lastError()}`);
  }
  keyPackage() { return take(c.export_key_package(this.handle), "zerv_mls_export_key_package"); }
  epoch() { return BigInt(c.epoch(this.handle)); }
  groupId() {
    const out = Buffer.alloc(16);
    assert.ok(c.group_id(this.handle, out), `zerv_mls_group_id: ${lastError()}`);
    return new Uint8Array(out);
  }
  invite(kp) { return take(c.invite(this.handle, kp, kp.length), "zerv_mls_invite"); }
  inviteFull(kp) {
    const r = take(c.invite_full(this.handle, kp, kp.length), "zerv_mls_invite_full");
    const n = Buffer.from(r.buffer, r.byteOffset, 4).readUInt32LE(0);
    assert.ok(4 + n < r.length, "invite_full result too short");
    return { commit: r.subarray(4, 4 + n), welcome: r.subarray(4 + n) };
  }
  remove(leaf) { return take(c.remove(this.handle, leaf), "zerv_mls_remove"); }
  removeIdentity(name) {
    return take(c.remove_identity(this.handle, Buffer.from(name), name.length),
                "zerv_mls_remove_identity");
  }
  update() { return take(c.update(this.handle), "zerv_mls_update"); }
  // zerv_mls_members as "leaf:identity" entries in leaf order, the own one marked with a star.
  members() {
    const list = JSON.parse(takeString(c.members(this.handle)));
    assert.equal(lastError(), "", `${this.name} zerv_mls_members`);
    return list.map((m) => `${m.leaf}:${Buffer.from(m.identity_b64, "base64")}${m.self ? "*" : ""}`);
  }
  finalize() { assert.ok(c.finalize_commit(this.handle), `${this.name} finalize: ${lastError()}`); }
  acceptWelcome(w) {
    assert.ok(c.accept_welcome(this.handle, w, w.length), `${this.name} accept: ${lastError()}`);
  }
  // Continues under a handle restored from the saved state; the old handle is destroyed.
  restore() {
    const state = take(c.export_state(this.handle), "zerv_mls_export_state");
    const restored = c.restore_state(state, state.length);
    state.fill(0);
    assert.notEqual(restored, 0, `zerv_mls_restore_state: ${lastError()}`);
    c.destroy(this.handle);
    this.handle = restored;
  }
  // Returns what zerv_mls_process_message reports for a message that is not a commit.
  receive(message) {
    const r = c.process_message(this.handle, message, message.length);
    assert.notEqual(r, 0, `${this.name} process_message: ${lastError()}`);
    return r;
  }
  // Processes and applies a commit of another member; one that removes this member is reported
  // as such (5), and once applied this member lists nobody.
  apply(commit, { removesMe = false } = {}) {
    const r = c.process_message(this.handle, commit, commit.length);
    assert.equal(r, removesMe ? 5 : 1, `${this.name} process_message: ${lastError()}`);
    this.finalize();
    assert.equal(this.members().length === 0, removesMe, `${this.name} member list`);
  }
  // The epoch and the "zerv/audio" exporter secret, read from a saved state.
  exporterSecret() {
    const state = take(c.export_state(this.handle), "zerv_mls_export_state");
    const run = spawnSync(exporter, { input: state, encoding: "utf8" });
    state.fill(0);
    assert.equal(run.status, 0, `interop_exporter: ${run.stderr}`);
    const [epoch, secret] = run.stdout.trim().split(" ");
    assert.equal(BigInt(epoch), this.epoch(), `${this.name}: restored epoch differs`);
    return secret;
  }
}

// ---------------------------------------------------------------------------------------------
// The ts-mls side.

const SUITE = "MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519";
const impl = await tsmls.getCiphersuiteImpl(tsmls.getCiphersuiteFromName(SUITE));
const text = (s) => new TextEncoder().encode(s);
const hex = (b) => Buffer.from(b).toString("hex");

// Fixed capabilities: ts-mls's defaults add GREASE values at random, which would make runs differ.
const plainCapabilities = () => ({
  versions: ["mls10"], ciphersuites: [SUITE], extensions: [], proposals: [], credentials: ["basic"],
});
// GREASE values (RFC 9420 §13.5) in every list of the capabilities, and as extensions of the leaf
// node (listed in its capabilities, as every leaf extension must be) and of the key package.
const greaseCapabilities = () => ({
  versions: ["mls10"],
  ciphersuites: [SUITE, String(0x0a0a), String(0xdada)],
  extensions: [0x1a1a, 0x2a2a],
  proposals: [0x3a3a],
  credentials: ["basic", String(0x4a4a)],
});
const greaseExtension = (type) => ({ extensionType: type, extensionData: new Uint8Array() });
// Our side accepts key packages valid for at most 90 days and an hour; ts-mls's default lifetime
// is unbounded. Theirs get ours: from an hour ago to 84 days ahead.
const boundedLifetime = () => {
  const now = BigInt(Math.floor(Date.now() / 1000));
  return { notBefore: now - 3600n, notAfter: now + 7257600n };
};

class Theirs {
  static async create(name, { grease = false } = {}) {
    const t = new Theirs();
    t.name = name;
    const credential = { credentialType: "basic", identity: text(name) };
    t.kp = grease
      ? await tsmls.generateKeyPackage(credential, greaseCapabilities(), boundedLifetime(),
                                       [greaseExtension(0x5a5a)], impl, [greaseExtension(0x1a1a)])
      : await tsmls.generateKeyPackage(credential, plainCapabilities(), boundedLifetime(), [],
                                       impl);
    if (grease) {
      const kp = Buffer.from(encodeKeyPackage(t.kp.publicPackage));
      for (const v of [0x0a0a, 0x1a1a, 0x3a3a, 0x4a4a, 0x5a5a]) {
        assert.ok(kp.includes(Buffer.from([v >> 8, v & 0xff])), `GREASE ${v} in the key package`);
      }
    }
    return t;
  }
  keyPackageBytes() { return encodeKeyPackage(this.kp.publicPackage); }  // bare, as ours are
  async createGroup(groupId) {
    this.state = await tsmls.createGroup(groupId, this.kp.publicPackage, this.kp.privatePackage, [],
                                         impl);
  }
  async join(welcomeBytes) {
    const m = decodeOne(welcomeBytes);
    assert.equal(m.wireformat, "mls_welcome");
    // No tree given: it must come from the ratchet-tree extension of our Welcome's GroupInfo.
    this.state = await tsmls.joinGroup(m.welcome, this.kp.publicPackage, this.kp.privatePackage,
                                       tsmls.emptyPskIndex, impl);
  }
  async apply(commitBytes) {
    const m = decodeOne(commitBytes);
    assert.equal(m.wireformat, "mls_private_message", "our handshakes are PrivateMessages");
    const r = await tsmls.processMessage(m, this.state, tsmls.emptyPskIndex, tsmls.acceptAll, impl);
    assert.equal(r.kind, "newState");
    assert.equal(r.actionTaken, "accept");
    this.state = r.newState;
  }
  // A commit of ours (the one ts-mls commits carry is applied to our state at once).
  async commit(proposal, { publicMessage = false, tree = true } = {}) {
    const r = await tsmls.createCommit({ state: this.state, cipherSuite: impl },
                                       { extraProposals: proposal ? [proposal] : [],
                                         ratchetTreeExtension: tree,
                                         wireAsPublicMessage: publicMessage });
    this.state = r.newState;
    assert.equal(r.commit.wireformat,
                 publicMessage ? "mls_public_message" : "mls_private_message");
    return { commit: tsmls.encodeMlsMessage(r.commit),
             welcome: r.welcome && tsmls.encodeMlsMessage({ welcome: r.welcome,
                                                            wireformat: "mls_welcome",
                                                            version: "mls10" }) };
  }
  add(keyPackageBytes, options) {
    const decoded = decodeKeyPackage(keyPackageBytes, 0);
    assert.ok(decoded && decoded[1] === keyPackageBytes.length, "our key package decodes whole");
    return this.commit({ proposalType: "add", add: { keyPackage: decoded[0] } }, options);
  }
  remove(leaf) { return this.commit({ proposalType: "remove", remove: { removed: leaf } }); }
  epoch() { return this.state.groupContext.epoch; }
  // As zerv_mls_group_id reports it: the first 16 bytes, zero-filled when shorter.
  groupId() {
    const out = new Uint8Array(16);
    out.set(this.state.groupContext.groupId.subarray(0, 16));
    return out;
  }
  leaf() { return this.state.privatePath.leafIndex; }
  // The leaf of the member whose basic credential carries `name`, in this member's tree.
  leafOf(name) {
    const i = this.state.ratchetTree.findIndex(
      (n) => n?.nodeType === "leaf" && Buffer.from(n.leaf.credential.identity).toString() === name);
    assert.ok(i >= 0 && i % 2 === 0, `${name} not in ${this.name}'s tree`);
    return i / 2;
  }
  // This member's tree as "leaf:identity" entries in leaf order, the own one marked with a star.
  members() {
    const out = [];
    this.state.ratchetTree.forEach((n, i) => {
      if (n?.nodeType !== "leaf") return;
      const star = i / 2 === this.leaf() ? "*" : "";
      out.push(`${i / 2}:${Buffer.from(n.leaf.credential.identity)}${star}`);
    });
    return out;
  }
  // Node indices of the parents that are set, and of those listing unmerged leaves.
  parents() {
    const set = [], unmerged = [];
    this.state.ratchetTree.forEach((n, i) => {
      if (n?.nodeType !== "parent") return;
      set.push(i);
      if (n.parent.unmergedLeaves.length > 0) unmerged.push(i);
    });
    return { set, unmerged };
  }
  async applicationMessage(content) {
    const r = await tsmls.createApplicationMessage(this.state, content, impl);
    this.state = r.newState;
    return tsmls.encodeMlsMessage({ privateMessage: r.privateMessage,
                                    wireformat: "mls_private_message", version: "mls10" });
  }
  async proposal(proposal) {
    const r = await tsmls.createProposal(this.state, false, proposal, impl);
    this.state = r.newState;
    assert.equal(r.message.wireformat, "mls_private_message");
    return tsmls.encodeMlsMessage(r.message);
  }
  async exporterSecret() {
    return hex(await tsmls.mlsExporter(this.state.keySchedule.exporterSecret, "zerv/audio",
                                       new Uint8Array(), 32, impl));
  }
}

function decodeOne(bytes) {
  const r = tsmls.decodeMlsMessage(bytes, 0);
  assert.ok(r && r[1] === bytes.length, "exactly one MLSMessage");
  return r[0];
}

// Every member is at `epoch`, in one group, and derives the same "zerv/audio" secret.
let checks = 0;
async function agree(epoch, members) {
  const gid = hex(members[0].groupId());
  let secret;
  for (const m of members) {
    assert.equal(m.epoch(), BigInt(epoch), `${m.name} epoch`);
    assert.equal(hex(m.groupId()), gid, `${m.name} group id`);
    const s = await m.exporterSecret();
    assert.match(s, /^[0-9a-f]{64}$/);
    secret ??= s;
    assert.equal(s, secret, `${m.name} derives another exporter secret in epoch ${epoch}`);
  }
  // Our member list names the leaves that ts-mls's tree holds, each member marking its own.
  const unmark = (list) => list.map((e) => e.replace(/\*$/, ""));
  const roster = unmark(members[0].members());
  for (const m of members) {
    const list = m.members();
    assert.deepEqual(unmark(list), roster, `${m.name}'s member list`);
    const own = roster.filter((e) => e.endsWith(`:${m.name}`)).map((e) => `${e}*`);
    assert.deepEqual(list.filter((e) => e.endsWith("*")), own, `${m.name} marks its own leaf`);
  }
  // The shape that keeps clear of ts-mls's unmerged-leaf fault (see the top of this file).
  for (const m of members) {
    if (m instanceof Theirs) assert.deepEqual(m.parents().unmerged, [], `${m.name}: unmerged leaves`);
  }
  checks += 1;
  console.log(`  epoch ${epoch}: ${members.map((m) => m.name).join(", ")} agree`);
}

// ---------------------------------------------------------------------------------------------
// Scenarios.

async function ourCreatorInvitesTheirs() {
  console.log("our creator, ts-mls members");
  const z1 = new Ours("zerv-1");
  const t1 = await Theirs.create("ts-1");
  // zerv_mls_invite applies at once; the Welcome alone must let ts-1 in.
  await t1.join(z1.invite(t1.keyPackageBytes()));
  assert.equal(t1.leaf(), 1);
  await agree(1, [z1, t1]);

  // A member whose capabilities and extensions carry GREASE values is accepted.
  const t2 = await Theirs.create("ts-grease", { grease: true });
  const add = z1.inviteFull(t2.keyPackageBytes());
  await t1.apply(add.commit);
  z1.finalize();
  await t2.join(add.welcome);
  await agree(2, [z1, t1, t2]);

  // Our removal (a commit with an update path), processed by the remaining ts-mls member and by
  // the removed one, which must see that it is out.
  const leaf = t1.leafOf("ts-grease");
  assert.equal(leaf, t2.leaf());
  const commit = z1.remove(leaf);
  await t1.apply(commit);
  assert.deepEqual(t1.parents().set, [1], "our removal's update path sets zerv-1's parent");
  await t2.apply(commit);
  assert.equal(t2.state.groupActiveState.kind, "removedFromGroup");
  z1.finalize();
  await agree(3, [z1, t1]);

  // Our Welcome now carries a parent set by our update path: ts-mls checks its parent hash.
  const t3 = await Theirs.create("ts-3");
  const add3 = z1.inviteFull(t3.keyPackageBytes());
  await t1.apply(add3.commit);
  z1.finalize();
  await t3.join(add3.welcome);
  assert.deepEqual(t3.parents().set, [1]);
  await agree(4, [z1, t1, t3]);

  // Leaves 0, 2 and 3 with leaf 1 blank: the member at leaf 3, above the member count, can still
  // be removed, and ts-mls follows both removals.
  const t4 = await Theirs.create("ts-4");
  const add4 = z1.inviteFull(t4.keyPackageBytes());
  for (const t of [t1, t3]) await t.apply(add4.commit);
  z1.finalize();
  await t4.join(add4.welcome);
  await agree(5, [z1, t1, t3, t4]);
  // By identity: our member finds the leaf in its own list.
  const remove1 = z1.removeIdentity("ts-1");
  for (const t of [t1, t3, t4]) await t.apply(remove1);
  assert.equal(t1.state.groupActiveState.kind, "removedFromGroup");
  z1.finalize();
  await agree(6, [z1, t3, t4]);
  assert.deepEqual([t3.leaf(), t4.leaf()], [2, 3]);
  const remove4 = z1.remove(3);
  for (const t of [t3, t4]) await t.apply(remove4);
  assert.equal(t4.state.groupActiveState.kind, "removedFromGroup");
  z1.finalize();
  await agree(7, [z1, t3]);

  // Our self-update (zerv_mls_update), from a member just restored from its saved state, which
  // sends nothing until such a commit of its own is applied: ts-mls processes the update path,
  // which replaces zerv-1's leaf key, and the next epoch agrees. Leaf 1 is blank, so the root is
  // the only parent on zerv-1's filtered direct path, and the only one set.
  z1.restore();
  const leafKey = (t, leaf) => hex(t.state.ratchetTree[2 * leaf].leaf.hpkePublicKey);
  const oldKey1 = leafKey(t3, 0);
  await t3.apply(z1.update());
  z1.finalize();
  assert.notEqual(leafKey(t3, 0), oldKey1, "our update path replaces zerv-1's leaf key");
  assert.deepEqual(t3.parents().set, [3]);
  await agree(8, [z1, t3]);
  // ts-mls's self-update (a commit with a path and no proposals) from leaf 2, applied by ours.
  const oldKey3 = leafKey(t3, 2);
  const update3 = await t3.commit();
  assert.notEqual(leafKey(t3, 2), oldKey3, "ts-mls's update path replaces ts-3's leaf key");
  assert.deepEqual(t3.parents().set, [3]);
  z1.apply(update3.commit);
  await agree(9, [z1, t3]);
  c.destroy(z1.handle);
}

async function theirCreatorAddsOurs() {
  console.log("ts-mls creator (GREASE), our members");
  const ta = await Theirs.create("ts-a", { grease: true });
  // A 12-byte group id: our members report it followed by four zero bytes.
  await ta.createGroup(text("ts-mls group"));

  // Our key package, our accept_welcome, under a GREASE creator's leaf.
  const zb = new Ours("zerv-b");
  const addB = await ta.add(zb.keyPackage());
  zb.acceptWelcome(addB.welcome);
  await agree(1, [ta, zb]);

  // An add-only commit without an update path, processed and finalized by our member.
  const tc = await Theirs.create("ts-c");
  const addC = await ta.add(tc.keyPackageBytes());
  assert.deepEqual(ta.parents().set, [], "ts-mls's add-only commit carries no update path");
  zb.apply(addC.commit);
  await tc.join(addC.welcome);
  await agree(2, [ta, zb, tc]);
  // A saved and restored member goes on exactly where it was.
  zb.restore();

  // Our member adds another of ours; both ts-mls members follow.
  const zd = new Ours("zerv-d");
  const addD = zb.inviteFull(zd.keyPackage());
  await ta.apply(addD.commit);
  await tc.apply(addD.commit);
  zb.finalize();
  zd.acceptWelcome(addD.welcome);
  await agree(3, [ta, zb, tc, zd]);
  // ts-mls's application messages decrypt on our side; their content is dropped (result 2).
  const hello = await ta.applicationMessage(text("hello"));
  assert.equal(zb.receive(hello), 2);
  assert.equal(zd.receive(hello), 2);

  // Ours removes theirs: ts-mls processes our update path; the removed member sees its removal.
  const removeC = zb.remove(ta.leafOf("ts-c"));
  await ta.apply(removeC);
  assert.deepEqual(ta.parents().set, [1, 3], "our removal's update path sets zerv-b's parents");
  await tc.apply(removeC);
  assert.equal(tc.state.groupActiveState.kind, "removedFromGroup");
  zd.apply(removeC);
  zb.finalize();
  await agree(4, [ta, zb, zd]);

  // Theirs removes ours: both of ours process ts-mls's update path, the removed one included.
  const removeD = await ta.remove(ta.leafOf("zerv-d"));
  assert.deepEqual(ta.parents().set, [1], "ts-mls's removal carries an update path");
  zb.apply(removeD.commit);
  zd.apply(removeD.commit, { removesMe: true });
  await agree(5, [ta, zb]);
  // Once out, zerv-d is refused by the group: it cannot follow ts-a's next commit.
  const tf = await Theirs.create("ts-f");
  const addF = await ta.add(tf.keyPackageBytes());
  assert.equal(c.process_message(zd.handle, addF.commit, addF.commit.length), 0);
  assert.match(lastError(), /process: .*removed/);
  zb.apply(addF.commit);
  await tf.join(addF.welcome);
  await agree(6, [ta, zb, tf]);
  // ts-mls's Welcome carries a parent set by its update path: our member checks its parent hash.
  const zg = new Ours("zerv-g");
  const addG = await ta.add(zg.keyPackage());
  zb.apply(addG.commit);
  await tf.apply(addG.commit);
  zg.acceptWelcome(addG.welcome);
  assert.deepEqual(ta.parents().set, [1]);
  await agree(7, [ta, zb, tf, zg]);
  // A commit without proposals: an update path alone, which fills ts-a's whole direct path.
  const update = await ta.commit();
  assert.deepEqual(ta.parents().set, [1, 3]);
  zb.apply(update.commit);
  zg.apply(update.commit);
  await tf.apply(update.commit);
  await agree(8, [ta, zb, tf, zg]);
  // Our self-update from leaf 3, processed by both ts-mls members.
  const updateG = zg.update();
  for (const t of [ta, tf]) await t.apply(updateG);
  zb.apply(updateG);
  zg.finalize();
  await agree(9, [ta, zb, tf, zg]);
  // A standalone proposal is validated and dropped (result 3), the epoch stays. Last, since ts-mls
  // would cover it in its next commit, which our member (having dropped it) could not follow.
  const proposal = await tf.proposal({ proposalType: "remove", remove: { removed: ta.leaf() } });
  for (const z of [zb, zg]) {
    assert.equal(z.receive(proposal), 3);
    assert.equal(z.epoch(), 9n);
  }

  // Refusals, last because ts-a moves on alone: a handshake as a PublicMessage, and a Welcome
  // whose GroupInfo carries no ratchet tree.
  const open = await ta.commit(undefined, { publicMessage: true });
  assert.equal(c.process_message(zb.handle, open.commit, open.commit.length), 0);
  assert.match(lastError(), /process: .*PrivateMessage/);
  const zh = new Ours("zerv-h");
  const bare = await ta.add(zh.keyPackage(), { tree: false });
  assert.ok(!c.accept_welcome(zh.handle, bare.welcome, bare.welcome.length));
  assert.match(lastError(), /staged: .*ratchet tree/);
  assert.equal(zb.epoch(), 9n);
  c.destroy(zh.handle);
  for (const z of [zb, zd, zg]) c.destroy(z.handle);
}

await ourCreatorInvitesTheirs();
await theirCreatorAddsOurs();
console.log(`mls interop: ${checks} epochs agreed`);
