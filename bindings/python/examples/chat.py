#!/usr/bin/env python3
"""A two-member group exchanging one chat text, driven as a host would drive the library.

Run from a checkout after building: python3 bindings/python/examples/chat.py
(or set ZERV_LIBRARY to the library's path). Exits non-zero if the text does not arrive.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

import zerv_stack as zs  # noqa: E402


def main():
    with zs.Participant(b"alice") as alice, zs.Participant(b"bob") as bob:
        # Bob's key package travels to alice, her Welcome back to bob: one group, epoch 1.
        bob.accept_welcome(alice.invite(bob.key_package()))
        print(f"group {alice.group_id.hex()} at epoch {alice.epoch}")

        # A node per member (member ids are the host's choice), in the group's epoch.
        with zs.Node(1, alice.group_id) as alice_node, zs.Node(2, bob.group_id) as bob_node, \
                zs.TextClient() as alice_text, zs.TextClient() as bob_text:
            alice_node.bootstrap_creator(alice.epoch)
            bob_node.bootstrap_joiner(bob.epoch)

            sent = alice_text.send(alice_node, alice, "hello bob", message_id=1)
            print(f"alice sends a {len(sent.frame)}-byte frame")

            # The host carries the frame; bob's node checks and opens it.
            for event in bob_node.on_wire(bob, sent.frame):
                print("bob's node:", event["kind"], event.get("to", ""))
                if event["kind"] == "payload_received":
                    result = bob_text.accept(bob_node.epoch, zs.payload(event), event["codec"])
                    print("bob reads:", result)
                    if result["status"] == "new" and result["text"] == "hello bob":
                        return 0
    print("the text did not arrive", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
