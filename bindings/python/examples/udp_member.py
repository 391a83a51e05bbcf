#!/usr/bin/env python3
"""One member of the UDP example, in its own process with its own library instance.

Started by udp_group.py. Member 1 creates the group and runs every transition (see Proposer);
the others send their key package to it and join by Welcome. Frames of the audio and text
clients go over UDP through the relay; key packages, commits, Welcomes and control frames go
over the reliable plane (udp_wire.py). At the end the member writes what it sent and received
to <records>/<name>.json for udp_group.py to compare.

The host's rules, as this member follows them:
- A transition: the proposer sends the commit and PREPARE_TRANSITION. Each member stops
  sending media, processes the commit, and answers READY_FOR_TRANSITION once it has the end
  marker of every other member of the epoch, so no frame of the old epoch is still under way.
  The proposer sends EXECUTE_TRANSITION once every READY and every marker has arrived, moves its
  own node and finalizes its commit; a new member gets its Welcome after that.
- On epoch_advanced: finalize the commit, check that the participant and the node agree on the
  epoch, and tell the proposer. Media of the new epoch start only when the proposer has heard
  from every member of it ("go"): a frame of the new epoch that reached a member still in the
  old one would push that member's node into RESYNCING.
- A member learns of its removal from processing the commit (COMMIT_REMOVES_SELF) and from the
  PREPARE_TRANSITION arguments ({"change": "remove", "member": id}, this host's convention); the
  two must agree. It takes part in the transition, then leaves; once its commit is applied its
  participant lists no members.
"""

import argparse
import collections
import json
import pathlib
import random
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

import udp_wire as wire  # noqa: E402
import zerv_stack as zs  # noqa: E402

PROPOSER = 1
REPLAY = 0x0005  # the error code of a frame whose sequence number its stream has seen


class Fault(Exception):
    """Something this host did not expect; the member stops and reports it."""


class Member:
    def __init__(self, args):
        self.name, self.id = args.name, args.id
        self.frames, self.interval = args.frames, args.interval
        self.records = pathlib.Path(args.records)
        self.rng = random.Random(f"{args.seed}/{self.name}")
        self.deadline = wire.deadline(args.deadline)
        self.identity = self.name.encode("utf-8")
        self.mls = zs.Participant(self.identity)
        self.node = None
        self.audio, self.text = zs.AudioClient(), zs.TextClient()
        self.udp = wire.udp_socket()
        self.relay_udp = ("127.0.0.1", args.udp_port)
        self.hub = wire.connect(args.tcp_port)
        self.hub.send({"type": "hello", "member": self.id})
        self.subscribed = False

        self.roster = [self.id]      # members of the current epoch, from the proposer's "go"
        self.to_send = []            # what is left of this epoch's share of media
        self.next_send = 0.0
        self.marked = False          # this epoch's end marker is sent
        self.markers = set()         # members whose end marker of this epoch has arrived
        self.transition = None       # the announced transition: tid, proposer, change, member
        self.commit_held = False
        self.removal_seen = False    # the library reported that the held commit removes us
        self.ready_sent = False
        self.finishing = False
        self.running = True
        self.datagrams_sent = 0
        self.audio_sent = 0
        self.datagrams_seen = set()  # (member, datagram number): a later copy is a duplicate
        self.newest = {}             # (epoch, stream id) -> highest sequence number delivered
        self.record = {"name": self.name, "id": self.id, "epochs": [], "sent": [],
                       "received": [], "reordered": 0, "late": 0, "duplicates_refused": 0,
                       "removed": False}

    # The main loop: nothing but waiting for sockets, and for the next media frame's turn.

    def run(self):
        self.start()
        while self.running:
            now = time.monotonic()
            if now > self.deadline:
                raise Fault("timed out " + self.waiting_for())
            wake = self.deadline
            if self.to_send:
                if now >= self.next_send:
                    self.send_next()
                    continue
                wake = min(wake, self.next_send)
            for sock in wire.readable([self.udp, self.hub.sock], wake):
                if sock is self.udp:
                    self.on_datagrams()
                else:
                    for message in self.hub.feed():
                        self.on_message(message)
                    if self.hub.closed and self.running:
                        raise Fault("the relay closed the reliable plane")
                if not self.running:
                    break

    def start(self):
        self.hub.send({"type": "key_package", "to": [PROPOSER], "identity": wire.b64(self.identity),
                       "key_package": wire.b64(self.mls.key_package())})

    def waiting_for(self):
        if self.node is None:
            return "waiting for a Welcome"
        missing = sorted(set(self.roster) - self.markers - {self.id})
        return (f"in epoch {self.node.epoch} ({len(self.to_send)} payloads left to send, "
                f"transition {self.transition}, commit held: {self.commit_held}, end markers "
                f"missing from {missing})")

    def send_to(self, members, message):
        if members:
            message["to"] = sorted(members)
            self.hub.send(message)

    # Reliable plane.

    def on_message(self, message):
        kind, sender = message.get("type"), message.get("from")
        if kind == "welcome" and sender == PROPOSER and self.node is None:
            self.mls.accept_welcome(wire.unb64(message["welcome"]))
            self.node = zs.Node(self.id, self.mls.group_id)
            self.node.bootstrap_joiner(self.mls.epoch)
            self.on_events(self.node.drain_events())
            self.enter_epoch()
        elif kind == "commit" and sender == PROPOSER:
            result = self.mls.process_message(wire.unb64(message["commit"]))
            if result == zs.ProcessResult.COMMIT_REMOVES_SELF:
                self.removal_seen = True
            elif result != zs.ProcessResult.COMMIT:
                raise Fault(f"the proposer's commit processed as {result!r}")
            self.commit_held = True
            self.progress()
        elif kind == "control" and self.node is not None:
            self.on_events(self.node.on_wire(self.mls, wire.unb64(message["frame"])))
        elif kind == "go" and sender == PROPOSER:
            self.begin_media(message["epoch"], message["roster"])
        elif kind == "finish" and sender == PROPOSER:
            self.finishing = True
            self.end_media()
            self.maybe_finish()
        else:
            raise Fault(f"unexpected message {kind!r} from {sender!r}")

    # Node events.

    def on_events(self, events, datagram=None):
        outcome = False
        for event in events:
            kind = event["kind"]
            if kind == "payload_received":
                outcome = True
                self.on_payload(event, datagram)
            elif kind == "error":
                outcome = True
                self.on_error(event, datagram)
            elif kind == "control":
                self.on_control(event)
            elif kind == "epoch_advanced":
                self.on_epoch_advanced()
            elif kind == "state_changed" and event["to"] in ("RESYNCING", "FAILED"):
                raise Fault(f"the node went to {event['to']}")
        if datagram is not None and not outcome:
            raise Fault(f"datagram {datagram} brought no outcome: {events}")

    def on_control(self, event):
        opcode = event["opcode_code"]
        if opcode == zs.ControlOpcode.PREPARE_TRANSITION:
            args = json.loads(wire.unb64(event["args_b64"]))
            self.transition = {"tid": event["transition_id"], "proposer": event["from"],
                               "change": args["change"], "member": args["member"]}
            self.end_media()
            self.progress()

    def progress(self):
        """Takes every step that what has arrived allows."""
        self.maybe_ready()
        self.maybe_finish()

    def maybe_ready(self):
        # READY once the commit is held and every other member's media of the epoch are in.
        if (self.transition is None or not self.commit_held or self.ready_sent or
                not self.all_markers()):
            return
        sent = self.node.send_control(self.mls, zs.ControlOpcode.READY_FOR_TRANSITION,
                                      self.transition["tid"])
        self.send_to([self.transition["proposer"]], {"type": "control",
                                                     "frame": wire.b64(sent.frame)})
        self.ready_sent = True

    def on_epoch_advanced(self):
        self.mls.finalize_commit()
        announced = (self.transition is not None and self.transition["change"] == "remove" and
                     self.transition["member"] == self.id)
        if announced != self.removal_seen or announced != self.mls.removed:
            raise Fault(f"removal announced: {announced}, in the commit: {self.removal_seen}, "
                        f"applied: {self.mls.removed}")
        self.transition, self.commit_held, self.ready_sent = None, False, False
        if announced:
            self.leave()
            return
        if self.mls.epoch != self.node.epoch:
            raise Fault(f"participant in epoch {self.mls.epoch}, node in {self.node.epoch}")
        self.enter_epoch()

    def enter_epoch(self):
        self.markers, self.marked = set(), False
        if not self.subscribed:
            self.hub.send({"type": "subscribe", "port": self.udp.getsockname()[1]})
            self.subscribed = True
        self.report_epoch()

    def report_epoch(self):
        self.send_to([PROPOSER], {"type": "entered", "epoch": self.node.epoch})

    def leave(self):
        self.record["removed"] = True
        self.hub.send({"type": "unsubscribe"})
        self.subscribed = False
        # The relay has the unsubscription before the proposer hears of it: no datagram of the
        # next epoch comes this way.
        self.send_to([PROPOSER], {"type": "left"})
        self.done()

    # Media plane: sending.

    def begin_media(self, epoch, roster):
        if epoch != self.node.epoch:
            raise Fault(f"told to send in epoch {epoch}, the node is in {self.node.epoch}")
        self.roster = roster
        self.record["epochs"].append(epoch)
        # A share of audio frames of random length and content, a text after every eighth.
        self.to_send = []
        for i in range(1, self.frames + 1):
            self.to_send.append(("audio", self.rng.randbytes(self.rng.randint(20, 200))))
            if i % 8 == 0:
                self.to_send.append(("text", f"{self.name} #{i} in epoch {epoch}: "
                                     f"{self.rng.getrandbits(64):016x}".encode("utf-8")))
        self.to_send.reverse()
        self.next_send = time.monotonic()

    def send_next(self):
        kind, content = self.to_send.pop()
        epoch = self.node.epoch
        if kind == "audio":
            sent = self.audio.send(self.node, self.mls, content, media_source_id=self.id,
                                   rtp_timestamp=960 * self.audio_sent)
            self.audio_sent += 1
        else:
            message_id = len(self.record["sent"]) + 1
            sent = self.text.send(self.node, self.mls, content, message_id=message_id)
        self.record["sent"].append({"epoch": epoch, "kind": kind, "content": wire.b64(content)})
        self.datagrams_sent += 1
        self.udp.sendto(wire.datagram(wire.MEDIA, self.id, self.datagrams_sent, sent.frame),
                        self.relay_udp)
        self.next_send = max(self.next_send + self.interval, time.monotonic() - self.interval)
        if not self.to_send:
            self.end_media()
            self.round_done()

    def round_done(self):
        self.send_to([PROPOSER], {"type": "round_done", "epoch": self.node.epoch})

    def end_media(self):
        # Nothing more from this member in this epoch: the marker tells every other member.
        self.to_send = []
        if not self.marked:
            self.marked = True
            self.datagrams_sent += 1
            self.udp.sendto(wire.datagram(wire.MARKER, self.id, self.datagrams_sent),
                            self.relay_udp)

    # Media plane: receiving.

    def on_datagrams(self):
        while self.running:
            try:
                data, source = self.udp.recvfrom(1 << 16)
            except (BlockingIOError, InterruptedError):
                return
            parsed = wire.parse_datagram(data)
            if source != self.relay_udp or parsed is None or self.node is None:
                continue
            kind, sender, number, frame = parsed
            if kind == wire.MARKER:
                self.markers.add(sender)
                self.progress()
                continue
            datagram = (sender, number)
            self.on_events(self.node.on_wire(self.mls, frame), datagram)
            self.datagrams_seen.add(datagram)

    def on_payload(self, event, datagram):
        epoch, sid, seq = self.node.epoch, event["stream_id"], event["sequence_no"]
        if datagram in self.datagrams_seen:
            raise Fault(f"a second copy of datagram {datagram} was delivered")
        if sid // 100 != datagram[0]:
            raise Fault(f"stream {sid} arrived in a datagram of member {datagram[0]}")
        newest = self.newest.get((epoch, sid), 0)
        if seq < newest:
            self.record["reordered"] += 1
        else:
            self.newest[(epoch, sid)] = seq
        payload = zs.payload(event)
        if event["stream_type"] == "audio":
            result = self.audio.accept(epoch, payload, event["codec"])
            if result["status"] not in ("new", "late") or result["source"] != datagram[0]:
                raise Fault(f"audio from {datagram[0]} refused by the client: {result}")
            # An overtaken frame is "late" to the client yet whole: playing it is the host's call.
            self.record["late"] += int(result["status"] == "late")
            content = result["opus_b64"]
        elif event["stream_type"] == "text":
            result = self.text.accept(epoch, payload, event["codec"])
            if result["status"] != "new" or result["sender"] != datagram[0]:
                raise Fault(f"text from {datagram[0]} refused by the client: {result}")
            content = wire.b64(result["text"].encode("utf-8"))
        else:
            raise Fault(f"unexpected {event['stream_type']} payload")
        self.record["received"].append({"epoch": epoch, "from": datagram[0],
                                        "kind": event["stream_type"], "content": content})

    def on_error(self, event, datagram):
        if datagram in self.datagrams_seen and event["code"] == REPLAY:
            self.record["duplicates_refused"] += 1  # the relay's second copy: right to refuse
            return
        what = f"datagram {datagram}" if datagram else "a control frame"
        raise Fault(f"{what} refused ({event['code_hex']}): {event['reason']}")

    # The end.

    def all_markers(self):
        return self.markers >= set(self.roster) - {self.id}

    def maybe_finish(self):
        if self.finishing and self.all_markers():
            self.done()

    def done(self):
        self.write_record()
        self.running = False

    def write_record(self):
        path = self.records / f"{self.name}.json"
        path.with_suffix(".tmp").write_text(json.dumps(self.record))
        path.with_suffix(".tmp").replace(path)


class Proposer(Member):
    """Member 1: creates the group and runs the scenario, one transition after another, each
    after every member of the epoch has sent its share of media."""

    def __init__(self, args):
        super().__init__(args)
        self.steps = collections.deque(args.steps)
        self.key_packages = {}         # member id -> (identity, key package)
        self.identities = {}           # member id -> identity, of the members in the group
        self.busy = False        # a step is under way
        self.current = None      # the running transition
        self.entered = set()     # members of the new epoch that are in it
        self.rounds_done = set()

    def start(self):
        self.node = zs.Node(self.id, self.mls.group_id)
        self.node.bootstrap_creator(self.mls.epoch)
        self.on_events(self.node.drain_events())
        self.enter_epoch()
        self.next_step()

    def on_message(self, message):
        kind, sender = message.get("type"), message.get("from")
        if kind == "key_package":
            self.key_packages[sender] = (wire.unb64(message["identity"]),
                                         wire.unb64(message["key_package"]))
            self.next_step()
        elif kind in ("entered", "left"):
            if kind == "entered" and message["epoch"] != self.node.epoch:
                raise Fault(f"member {sender} entered epoch {message['epoch']}, not "
                            f"{self.node.epoch}")
            self.entered.add(sender)
            self.maybe_go()
        elif kind == "round_done":
            self.rounds_done.add(sender)
            self.maybe_next_round()
        else:
            super().on_message(message)

    def on_control(self, event):
        if event["opcode_code"] == zs.ControlOpcode.READY_FOR_TRANSITION and \
                self.current is not None and event["transition_id"] == self.current["tid"]:
            self.current["ready"].add(event["from"])
            self.maybe_execute()

    def progress(self):
        super().progress()
        self.maybe_execute()

    def round_done(self):
        self.rounds_done.add(self.id)
        self.maybe_next_round()

    def maybe_next_round(self):
        if self.rounds_done >= set(self.roster):
            self.rounds_done, self.busy = set(), False
            self.next_step()

    def next_step(self):
        if self.busy or not self.steps:
            return
        step, member = self.steps[0]
        if step == "join" and member not in self.key_packages:
            return  # its key package is still on the way
        self.steps.popleft()
        self.busy = True
        if step == "round":
            self.send_to(set(self.roster) - {self.id}, {"type": "go", "epoch": self.node.epoch,
                                                        "roster": self.roster})
            self.begin_media(self.node.epoch, self.roster)
        elif step == "finish":
            self.finishing = True
            self.send_to(set(self.roster) - {self.id}, {"type": "finish"})
            self.maybe_finish()
        else:
            self.propose(step, member)

    def propose(self, change, member):
        tid = self.node.last_transition_id + 1
        welcome = None
        if change == "join":
            identity, key_package = self.key_packages.pop(member)
            commit, welcome = self.mls.invite_full(key_package)
            roster = self.roster + [member]
        else:
            identity = self.identities[member]
            commit = self.mls.remove_identity(identity)
            roster = [m for m in self.roster if m != member]
        participants = set(self.roster) - {self.id}
        self.current = {"tid": tid, "change": change, "member": member, "identity": identity,
                        "welcome": welcome, "participants": participants, "ready": set(),
                        "roster": roster}
        self.end_media()
        args = json.dumps({"change": change, "member": member}).encode("utf-8")
        prepare = self.node.send_control(self.mls, zs.ControlOpcode.PREPARE_TRANSITION, tid,
                                         args=args)
        self.send_to(participants, {"type": "commit", "commit": wire.b64(commit)})
        self.send_to(participants, {"type": "control", "frame": wire.b64(prepare.frame)})
        self.maybe_execute()

    def maybe_execute(self):
        t = self.current
        if t is None or "executed" in t or not (t["ready"] >= t["participants"] and
                                                 self.all_markers()):
            return
        t["executed"] = True
        execute = self.node.send_control(self.mls, zs.ControlOpcode.EXECUTE_TRANSITION, t["tid"])
        self.send_to(t["participants"], {"type": "control", "frame": wire.b64(execute.frame)})
        self.node.apply_transition(t["tid"])
        self.roster, self.entered = t["roster"], set()
        if t["change"] == "join":
            self.identities[t["member"]] = t["identity"]
        else:
            del self.identities[t["member"]]
        self.on_events(self.node.drain_events())  # epoch_advanced: finalize
        if t["welcome"] is not None:
            self.send_to([t["member"]], {"type": "welcome", "welcome": wire.b64(t["welcome"])})
        self.maybe_go()

    def report_epoch(self):
        pass  # the proposer counts the others

    def maybe_go(self):
        # The transition ends once every member is in the new epoch and a removed one has
        # left; the next step may begin.
        t = self.current
        if t is None or "executed" not in t:
            return
        expected = set(self.roster) - {self.id}
        if t["change"] == "remove":
            expected.add(t["member"])
        if self.entered >= expected:
            self.current, self.busy = None, False
            self.next_step()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--name", required=True)
    parser.add_argument("--id", type=int, required=True)
    parser.add_argument("--udp-port", type=int, required=True)
    parser.add_argument("--tcp-port", type=int, required=True)
    parser.add_argument("--records", required=True, help="folder for the member's record")
    parser.add_argument("--frames", type=int, default=40, help="audio frames per epoch")
    parser.add_argument("--interval", type=float, default=0.02, help="seconds between frames")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--deadline", type=float, required=True, help="Unix time to give up")
    parser.add_argument("--steps", default="",
                        help="member 1's scenario: join:ID, round, remove:ID, finish, by commas")
    args = parser.parse_args()
    args.steps = [(s.split(":")[0], int(s.split(":")[1]) if ":" in s else None)
                  for s in args.steps.split(",") if s]
    try:
        (Proposer if args.id == PROPOSER else Member)(args).run()
    except (Fault, zs.ZervError, OSError, ValueError) as e:
        print(f"{args.name}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
