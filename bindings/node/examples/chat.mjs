// @ts-check
// A two-member group exchanging one chat text, driven as a host would drive the library.
//
// Run from a checkout after building: node bindings/node/examples/chat.mjs (or set ZERV_LIBRARY
// to the library's path). Exits non-zero if the text does not arrive.
import * as zs from "zerv-stack";

const alice = new zs.Participant("alice");
const bob = new zs.Participant("bob");
const aliceNode = new zs.Node(1, alice.groupId);
let arrived = false;
try {
  // Bob's key package travels to alice, her Welcome back to bob: one group, epoch 1.
  bob.acceptWelcome(alice.invite(bob.keyPackage()));
  console.log(`group ${Buffer.from(alice.groupId).toString("hex")} at epoch ${alice.epoch}`);

  // A node per member (member ids are the host's choice), in the group's epoch.
  const bobNode = new zs.Node(2, bob.groupId);
  const aliceText = new zs.TextClient();
  const bobText = new zs.TextClient();
  aliceNode.bootstrapCreator(alice.epoch);
  bobNode.bootstrapJoiner(bob.epoch);

  const sent = aliceText.send(aliceNode, alice, "hello bob", 1);
  console.log(`alice sends a ${sent.frame.length}-byte frame`);

  // The host carries the frame; bob's node checks and opens it.
  for (const event of bobNode.onWire(bob, sent.frame)) {
    console.log("bob's node:", event.kind, event.kind === "state_changed" ? event.to : "");
    if (event.kind === "payload_received") {
      const result = bobText.accept(bobNode.epoch, zs.payload(event), event.codec);
      console.log("bob reads:", result);
      arrived = result.status === "new" && result.text === "hello bob";
    }
  }
  for (const obj of [bobNode, aliceText, bobText]) obj.close();
} finally {
  for (const obj of [aliceNode, alice, bob]) obj.close();
}
if (!arrived) {
  console.error("the text did not arrive");
  process.exit(1);
}
