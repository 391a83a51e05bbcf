"""Shared helpers of the binding tests."""

import zerv_stack as zs


def two_member_group():
    """alice (creator, member 1) and bob (member 2) in one group, nodes bootstrapped, bootstrap
    events drained. Returns (alice, alice_node, bob, bob_node); the caller closes them."""
    alice, bob = zs.Participant(b"alice"), zs.Participant(b"bob")
    bob.accept_welcome(alice.invite(bob.key_package()))
    alice_node = zs.Node(1, alice.group_id)
    bob_node = zs.Node(2, bob.group_id)
    alice_node.bootstrap_creator(alice.epoch)
    bob_node.bootstrap_joiner(bob.epoch)
    alice_node.drain_events()
    bob_node.drain_events()
    return alice, alice_node, bob, bob_node
