"""Tests of the Python bindings: that every wrapper reaches its C function with the right types,
turns failures into ZervError with the library's reason, and releases what it owns."""

import base64
import gc
import threading
import unittest

import zerv_stack as zs
from zerv_stack import _native

from .support import two_member_group


class InterfaceFrameTest(unittest.TestCase):
    def test_version(self):
        self.assertEqual(zs.version(), "tarnwick 1.9.2-rc2 (zerv + druv + vokt + myrk)")

    def test_error_records(self):
        self.assertEqual(len(zs.error_lookup(3)), 63)
        self.assertEqual(zs.error_record(3), {"code": 3, "class": 3, "retryable": True,
                                              "fatal": False, "reason": "ERR_EPOCH_MISMATCH",
                                              "det": b""})
        self.assertEqual(zs.error_record(0x3002)["reason"], "ERR_MYRK_UNAUTHORIZED")
        with self.assertRaises(zs.ZervError) as caught:
            zs.error_lookup(10)
        self.assertEqual(caught.exception.function, "zerv_error_lookup")
        self.assertEqual(caught.exception.message, "unknown error code 0x000A")
        # Out-of-range integers are refused, never cut to their low bits.
        for code in (-1, 0x10003):
            with self.assertRaises(OverflowError):
                zs.error_lookup(code)

    def test_frame_encode(self):
        gid = bytes(range(0xA0, 0xB0))
        frame = zs.frame_encode(1, gid, 2, 0, 1, 502, 1, 1, b"hello")
        self.assertEqual(frame[0], 0xAA)  # a map of ten entries
        self.assertTrue(frame.endswith(b"\x62pl\x45hello"))
        self.assertIn(gid, frame)
        self.assertTrue(zs.frame_encode(1, gid, 0, 0, 1, 1, 0, 1, None).endswith(b"\x62pl\x40"))
        # The library reads exactly 16 bytes of group id: a shorter one must never reach it.
        for bad in (b"", gid[:15], gid + b"\0"):
            with self.assertRaises(ValueError):
                zs.frame_encode(1, bad, 2, 0, 1, 502, 1, 1, b"")
        with self.assertRaises(TypeError):
            zs.frame_encode(1, gid, 2, 0, 1, 502, 1, 1, "text is not bytes")

    def test_last_error_is_per_thread(self):
        # Each thread's failure carries its own reason, however the calls interleave.
        barrier = threading.Barrier(2)
        seen = {}

        def fail(code):
            barrier.wait()
            for _ in range(200):
                try:
                    zs.error_lookup(code)
                except zs.ZervError as e:
                    seen.setdefault(code, set()).add(e.message)

        threads = [threading.Thread(target=fail, args=(c,)) for c in (10, 11)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(seen, {10: {"unknown error code 0x000A"},
                                11: {"unknown error code 0x000B"}})


class ParticipantTest(unittest.TestCase):
    def test_two_members_by_welcome(self):
        with zs.Participant(b"alice") as alice, zs.Participant("bob") as bob:
            self.assertEqual(alice.epoch, 0)
            self.assertEqual(len(alice.group_id), 16)
            kp = bob.key_package()
            self.assertEqual(kp, bob.key_package())
            self.assertEqual(kp[:4], b"\x00\x01\x00\x01")
            bob.accept_welcome(alice.invite(kp))
            self.assertEqual((alice.epoch, bob.epoch), (1, 1))
            self.assertEqual(alice.group_id, bob.group_id)

    def test_third_member_by_commit(self):
        with zs.Participant(b"a") as a, zs.Participant(b"b") as b, zs.Participant(b"c") as c:
            b.accept_welcome(a.invite(b.key_package()))
            commit, welcome = a.invite_full(c.key_package())
            self.assertEqual(a.epoch, 1)  # pending until finalized
            self.assertEqual(b.process_message(commit), zs.ProcessResult.COMMIT)
            a.finalize_commit()
            b.finalize_commit()
            c.accept_welcome(welcome)
            self.assertEqual({a.epoch, b.epoch, c.epoch}, {2})
            # A removal that is cleared again leaves the epoch where it was.
            a.remove(2)
            a.clear_pending_commit()
            self.assertEqual(a.epoch, 2)

    def test_failures_carry_the_reason(self):
        with zs.Participant(b"alice") as alice, zs.Participant(b"bob") as bob:
            kp = bob.key_package()
            cases = [
                (lambda: alice.invite(kp + b"\0"), "zerv_mls_invite", "kp parse: "),
                (lambda: alice.process_message(b""), "zerv_mls_process_message", ""),
                (lambda: bob.accept_welcome(b"\x00"), "zerv_mls_accept_welcome", ""),
                (lambda: alice.remove(5), "zerv_mls_remove", ""),
                (lambda: zs.Participant.restore(b"\x01"), "zerv_mls_restore_state", ""),
            ]
            for call, function, prefix in cases:
                with self.subTest(function=function):
                    with self.assertRaises(zs.ZervError) as caught:
                        call()
                    self.assertEqual(caught.exception.function, function)
                    self.assertTrue(caught.exception.message.startswith(prefix),
                                    caught.exception.message)
                    self.assertNotEqual(caught.exception.message, "")
            self.assertEqual(alice.epoch, 0)  # nothing above changed the group

    def test_state_round_trip(self):
        with zs.Participant(b"alice") as alice, zs.Participant(b"bob") as bob:
            bob.accept_welcome(alice.invite(bob.key_package()))
            with zs.Participant.restore(bob.export_state()) as copy:
                self.assertEqual((copy.epoch, copy.group_id), (bob.epoch, bob.group_id))
                with self.assertRaises(zs.ZervError):
                    copy.key_package()  # used up when bob joined

    def test_restored_member_sends_after_its_own_update(self):
        with zs.Participant(b"alice") as alice, zs.Participant(b"bob") as bob:
            bob.accept_welcome(alice.invite(bob.key_package()))
            with zs.Participant.restore(bob.export_state()) as copy, \
                    zs.Node(2, copy.group_id) as node:
                node.bootstrap_joiner(copy.epoch)
                with self.assertRaises(zs.ZervError) as caught:
                    node.send_control(copy, zs.ControlOpcode.ACK)
                self.assertIn("restored state", caught.exception.message)
                commit = copy.update()
                self.assertEqual(alice.process_message(commit), zs.ProcessResult.COMMIT)
                alice.finalize_commit()
                copy.finalize_commit()
                node.apply_transition(1)
                self.assertTrue(node.send_control(copy, zs.ControlOpcode.ACK).frame)
                self.assertEqual(alice.epoch, copy.epoch)

    def test_members_and_removal_by_identity(self):
        with zs.Participant(b"a") as a, zs.Participant("b") as b, zs.Participant(b"c") as c:
            b.accept_welcome(a.invite(b.key_package()))
            commit, welcome = a.invite_full(c.key_package())
            b.process_message(commit)
            for p in (a, b):
                p.finalize_commit()
            c.accept_welcome(welcome)
            self.assertEqual(b.members(), [
                {"leaf": 0, "identity": b"a", "self": False},
                {"leaf": 1, "identity": b"b", "self": True},
                {"leaf": 2, "identity": b"c", "self": False},
            ])
            with self.assertRaisesRegex(zs.ZervError, "no member has this identity"):
                a.remove_identity(b"nobody")
            # The removed member is told by the call that processes the commit.
            removal = a.remove_identity("b")
            self.assertEqual(c.process_message(removal), zs.ProcessResult.COMMIT)
            self.assertEqual(b.process_message(removal), zs.ProcessResult.COMMIT_REMOVES_SELF)
            self.assertFalse(b.removed)  # held, not yet applied
            for p in (a, b, c):
                p.finalize_commit()
            self.assertTrue(b.removed)
            self.assertEqual(b.members(), [])
            self.assertEqual([m["identity"] for m in c.members()], [b"a", b"c"])
            with self.assertRaisesRegex(zs.ZervError, "removed from the group"):
                b.update()
        # An unregistered handle is an error, not an empty group.
        with zs.Participant(None, _handle=0xFFFFFFF0) as unknown:
            with self.assertRaisesRegex(zs.ZervError, "invalid MLS handle"):
                unknown.members()

    def test_handles_are_released(self):
        lib = _native.lib()
        p = zs.Participant(b"x")
        handle = p.handle
        with p:
            self.assertEqual(lib.zerv_mls_group_id(handle, bytes(16)), True)
        self.assertTrue(p.closed)
        self.assertFalse(lib.zerv_mls_group_id(handle, bytes(16)))
        with self.assertRaises(ValueError):
            p.epoch
        p.close()  # closing twice is harmless

        # An object dropped without close() releases its handle when collected.
        q = zs.Participant(b"y")
        handle = q.handle
        del q
        gc.collect()
        self.assertFalse(lib.zerv_mls_group_id(handle, bytes(16)))


class _GroupTest(unittest.TestCase):
    def setUp(self):
        self.alice, self.alice_node, self.bob, self.bob_node = two_member_group()
        for obj in (self.alice, self.alice_node, self.bob, self.bob_node):
            self.addCleanup(obj.close)

    def deliver(self, sent):
        events = self.bob_node.on_wire(self.bob, sent.frame)
        self.assertEqual([e["kind"] for e in events], ["payload_received"], events)
        return events[0]


class NodeTest(_GroupTest):
    def test_nodes(self):
        with zs.Node(9, self.alice.group_id) as node:
            self.assertEqual((node.state, node.epoch, node.last_transition_id),
                             (zs.NodeState.IDLE, 0, 0))
            node.bootstrap_creator(7)
            self.assertEqual([e["to"] for e in node.drain_events()],
                             ["CONNECTING", "ESTABLISHING_GROUP", "ACTIVE"])
            node.apply_transition(5)
            node.set_epoch(100)
            self.assertEqual((node.state, node.epoch, node.last_transition_id),
                             (zs.NodeState.ACTIVE, 100, 5))
            self.assertEqual(node.drain_events(),
                             [{"kind": "epoch_advanced", "epoch": 8, "transition_id": 5}])
            with self.assertRaisesRegex(zs.ZervError, "cannot bootstrap in state ACTIVE"):
                node.bootstrap_joiner(7)
        with self.assertRaises(ValueError):
            zs.Node(1, b"short")

    def test_control_and_hostile_frames(self):
        sent = self.alice_node.send_control(self.alice, zs.ControlOpcode.PREPARE_TRANSITION,
                                            transition_id=1, args=b"\x01")
        events = self.bob_node.on_wire(self.bob, sent.frame)
        self.assertEqual(events[0]["kind"], "control")
        self.assertEqual(events[0]["opcode"], "PREPARE_TRANSITION")
        # A replayed frame, a forged one and garbage are error events, not exceptions.
        for frame in (sent.frame, sent.frame[:-1] + bytes([sent.frame[-1] ^ 1]), b"\xff" * 9):
            events = self.bob_node.on_wire(self.bob, frame)
            self.assertEqual([e["kind"] for e in events], ["error"], events)
        with self.assertRaises(zs.ZervError) as caught:
            self.alice_node.send_control(self.alice, 11)
        self.assertEqual(caught.exception.message, "bad opcode 0x000B")
        # A handle the library does not know is refused with its reason.
        with self.assertRaises(zs.ZervError) as caught:
            self.bob_node.on_wire(12345, sent.frame)
        self.assertEqual(caught.exception.message, "bad node/mls handle")


class ClientTest(_GroupTest):
    def test_text(self):
        with zs.TextClient() as sender, zs.TextClient() as receiver:
            sent = sender.send(self.alice_node, self.alice, "grüß dich", 42, caller_tag=258)
            self.assertEqual(sent.caller_tag, 258)
            event = self.deliver(sent)
            self.assertEqual(event["stream_id"], 101)
            result = receiver.accept(self.bob_node.epoch, zs.payload(event), event["codec"])
            self.assertEqual(result, {"status": "new", "sender": 1, "message_id": 42,
                                      "text": "grüß dich", "reason": None})
            with self.assertRaises(zs.ZervError) as caught:
                sender.send(self.alice_node, self.alice, b"h\xff", 43)
            self.assertTrue(caught.exception.message.startswith("utf8: "))

    def test_audio_in_every_format(self):
        with zs.AudioClient() as sender, zs.AudioClient() as receiver:
            for seq, fmt in enumerate(zs.PayloadFormat, start=1):
                with self.subTest(format=fmt):
                    sent = sender.send(self.alice_node, self.alice, b"\x11" * 80, 7, 960 * seq,
                                       format=fmt)
                    event = self.deliver(sent)
                    self.assertEqual(event["codec"], fmt)
                    result = receiver.accept(self.bob_node.epoch, zs.payload(event), fmt)
                    self.assertEqual(result, {"status": "new", "source": 7, "seq": seq,
                                              "bytes": 80, "opus_b64": base64.b64encode(b"\x11" * 80).decode(),
                                              "reason": None})

    def test_signals(self):
        with zs.SignalClient() as sender, zs.SignalClient() as receiver:
            mute = bytes([0xA1, 0x00, 0x02])  # {0: 2}: mute member 2
            for sent in (sender.send(self.alice_node, self.alice, zs.SignalType.JOIN, 1),
                         sender.send(self.alice_node, self.alice, zs.SignalType.MUTE, 2,
                                     role_claim=1, args=mute)):
                event = self.deliver(sent)
                result = receiver.accept(self.bob_node.epoch, zs.payload(event), event["codec"])
                self.assertEqual(result["status"], "new", result)
            with self.assertRaises(zs.ZervError) as caught:
                sender.send(self.alice_node, self.alice, 999, 3)
            self.assertEqual(caught.exception.message, "bad signal 999")


class SframeTest(unittest.TestCase):
    def test_round_trip_and_replay(self):
        with zs.Participant(b"alice") as alice, zs.Participant(b"bob") as bob:
            bob.accept_welcome(alice.invite(bob.key_package()))
            with zs.SframeSession(bob, "media") as session, \
                    zs.SframeSession(alice, "media") as own, \
                    own.encryptor(alice, 0x12) as encryptor:
                ciphertext = encryptor.encrypt(b"frame", metadata=b"rtp")
                self.assertEqual(session.decrypt(ciphertext, b"rtp"), (b"frame", 0x12))
                with self.assertRaises(zs.ZervError):
                    session.decrypt(ciphertext, b"rtp")  # replay
                empty = encryptor.encrypt(b"")
                self.assertEqual(session.decrypt(empty), (b"", 0x12))
            with self.assertRaises(zs.ZervError) as caught:
                zs.SframeSession(alice, "media", suite=2)
            self.assertEqual(caught.exception.message, "unknown ciphersuite 2")


if __name__ == "__main__":
    unittest.main()


class SessionTest(unittest.TestCase):
    def run_until(self, sessions, done, now=0, steps=500):
        # Delivers every message to its destinations and ticks the clock until done().
        events = {id(s): [] for s in sessions.values()}
        for _ in range(steps):
            now += 10
            for s in sessions.values():
                events[id(s)] += s.tick(now)
            moved = True
            while moved:
                moved = False
                for mid, s in sessions.items():
                    for m in s.outgoing():
                        moved = True
                        for rid, r in sessions.items():
                            if rid != mid and m.to in (0, rid):
                                events[id(r)] += r.receive(m.data)
            if done():
                return events
        if steps == 500:
            self.fail("not done")
        return events

    def test_join_talk_remove_and_restore(self):
        alice, bob = zs.Session(b"alice", 1), zs.Session(b"bob", 2, settle_ms=20)
        alice.create_group()
        alice.propose_add(bob.key_package())
        sessions = {1: alice, 2: bob}
        self.run_until(sessions, lambda: bob.status == "active")
        self.assertEqual([m["member_id"] for m in alice.members], [1, 2])
        self.assertEqual(alice.epoch_authenticator, bob.epoch_authenticator)
        alice.send_text("hi bob")
        bob.send_signal(zs.SignalType.JOIN, 2, 7)
        events = self.run_until(sessions, lambda: False, now=1000, steps=20)
        self.assertEqual([e["text"] for e in events[id(bob)] if e["kind"] == "text"], ["hi bob"])
        self.assertEqual([e["request_id"] for e in events[id(alice)] if e["kind"] == "signal"], [7])

        saved = bob.save()
        bob.close()
        bob = sessions[2] = zs.Session.restore(saved)
        self.assertEqual(bob.status, "fenced")
        with self.assertRaises(zs.ZervError) as caught:
            bob.send_audio(b"frame", 0)
        self.assertIn("media is held", caught.exception.message)
        self.run_until(sessions, lambda: bob.status == "active", now=10000)
        self.assertEqual(bob.epoch, 2)

        alice.propose_remove(b"bob")
        events = self.run_until(sessions, lambda: bob.status == "removed", now=20000)
        self.assertEqual(bob.members, [])
        with self.assertRaises(zs.ZervError):
            alice.propose_remove(b"bob")
        with self.assertRaises(zs.ZervError):
            zs.Session.restore(b"not a session")
