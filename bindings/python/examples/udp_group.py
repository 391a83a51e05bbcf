#!/usr/bin/env python3
"""A three-member group over real sockets: each member its own process, audio and text over
UDP on 127.0.0.1 through a relay that reorders and duplicates datagrams, commits, Welcomes, key
packages and control frames over TCP.

Run from a checkout after building: python3 bindings/python/examples/udp_group.py
(or set ZERV_LIBRARY to the library's path; --help lists the knobs).

alice creates the group and admits bob; both send in epoch 1. carol joins late (epoch 2), then
alice removes bob (epoch 3). When the members are done, this script compares what each sent
with what each received and exits non-zero unless every payload sent in an epoch that sender
and receiver shared arrived exactly once, byte for byte, and no frame was refused, reordered
ones included. The whole run is bounded by --timeout; the children are killed on the way out.
"""

import argparse
import collections
import json
import pathlib
import random
import select
import signal
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent

MEMBERS = [("alice", 1), ("bob", 2), ("carol", 3)]
SCENARIO = "join:2,round,join:3,round,remove:2,round,finish"
EXPECTED_EPOCHS = {"alice": [1, 2, 3], "bob": [1, 2], "carol": [2, 3]}


class Failed(Exception):
    pass


def start(script, *args):
    return subprocess.Popen([sys.executable, str(HERE / script), *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def read_line(process, deadline, what):
    """The first line a child prints, waiting at most until `deadline`."""
    if not select.select([process.stdout], [], [], max(0.0, deadline - time.monotonic()))[0]:
        raise Failed(f"no {what} in time")
    line = process.stdout.readline()
    if not line:
        raise Failed(f"no {what}: {process.stderr.read().strip()}")
    return line


def wait_all(processes, deadline):
    """Waits for every child to exit; returns the relay's output. The first child that fails
    ends the run."""
    running, relay_output = dict(processes), ""
    while running:
        for name, process in list(running.items()):
            if process.poll() is None:
                continue
            del running[name]
            out, err = process.communicate()
            if process.returncode != 0:
                raise Failed(f"{name} exited with {process.returncode}: {err.strip()}")
            if name == "relay":
                relay_output = out
        if time.monotonic() > deadline:
            raise Failed("not finished in time: " + ", ".join(running))
        time.sleep(0.05)
    return relay_output


def run(args, records):
    deadline = time.monotonic() + args.timeout
    processes = {}
    try:
        # The members' deadline comes first, then the relay's, then this script's: a member
        # that waits in vain says what for before anything is killed.
        member_deadline = time.time() + args.timeout - 2
        relay_deadline = member_deadline + 1
        relay = start("udp_relay.py", "--members", len(MEMBERS), "--reorder", args.reorder,
                      "--duplicate", args.duplicate, "--depth", args.depth, "--seed", args.seed,
                      "--deadline", relay_deadline)
        processes["relay"] = relay
        words = read_line(relay, deadline, "ports from the relay").split()
        if len(words) != 3 or words[0] != "ports":
            raise Failed(f"the relay said {' '.join(words)!r}")
        udp_port, tcp_port = words[1:]
        for name, member_id in MEMBERS:
            processes[name] = start(
                "udp_member.py", "--name", name, "--id", member_id, "--udp-port", udp_port,
                "--tcp-port", tcp_port, "--records", records, "--frames", args.frames,
                "--interval", args.interval, "--seed", args.seed, "--deadline", member_deadline,
                "--steps", SCENARIO if member_id == 1 else "")
        relay_output = wait_all(processes, deadline)
    finally:
        for process in processes.values():
            if process.poll() is None:
                process.kill()
                process.wait()
    return json.loads(relay_output.splitlines()[-1])


def check(records, reordering):
    """Compares the members' records; returns a summary, raises Failed on any difference.
    With `reordering`, some payloads must have been overtaken on the way."""
    members = {}
    for name, _ in MEMBERS:
        members[name] = json.loads((records / f"{name}.json").read_text())
    problems = []
    for name, rec in members.items():
        if rec["epochs"] != EXPECTED_EPOCHS[name]:
            problems.append(f"{name} sent in epochs {rec['epochs']}, not "
                            f"{EXPECTED_EPOCHS[name]}")
    if not members["bob"]["removed"]:
        problems.append("bob did not learn of his removal")

    # Every payload sent in an epoch shared by sender and receiver, exactly once and intact.
    by_id = {rec["id"]: name for name, rec in members.items()}
    checked = 0
    for receiver, rec in members.items():
        got = collections.defaultdict(collections.Counter)
        for r in rec["received"]:
            got[(by_id.get(r["from"]), r["epoch"])][(r["kind"], r["content"])] += 1
        for sender, srec in members.items():
            if sender == receiver:
                continue
            for epoch in set(rec["epochs"]) & set(srec["epochs"]):
                sent = collections.Counter((s["kind"], s["content"]) for s in srec["sent"]
                                           if s["epoch"] == epoch)
                arrived = got.pop((sender, epoch), collections.Counter())
                checked += sum(sent.values())
                missing, extra = sent - arrived, arrived - sent
                if missing or extra:
                    problems.append(
                        f"epoch {epoch}, {sender} to {receiver}: {sum(sent.values())} sent, "
                        f"{sum(missing.values())} missing or altered, "
                        f"{sum(extra.values())} unexpected or repeated")
        for (sender, epoch), arrived in got.items():
            problems.append(f"{receiver} received {sum(arrived.values())} payloads from "
                            f"{sender} in epoch {epoch}, which they did not share")
    reordered = sum(rec["reordered"] for rec in members.values())
    if checked == 0 or (reordering and reordered == 0):
        problems.append(f"nothing to show: {checked} payloads checked, {reordered} reordered")
    if problems:
        raise Failed("\n".join(problems))
    return {"payloads": checked, "reordered": reordered,
            "late": sum(rec["late"] for rec in members.values()),
            "duplicates_refused": sum(rec["duplicates_refused"] for rec in members.values())}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reorder", type=float, default=0.2,
                        help="share of datagrams the relay holds back (default 0.2)")
    parser.add_argument("--duplicate", type=float, default=0.02,
                        help="share of datagrams the relay sends twice (default 0.02)")
    parser.add_argument("--depth", type=int, default=16,
                        help="a held datagram goes out after 1 to this many later ones")
    parser.add_argument("--frames", type=int, default=40, help="audio frames per member and epoch")
    parser.add_argument("--interval", type=float, default=0.02,
                        help="seconds between a member's frames (default 0.02)")
    parser.add_argument("--seed", type=int, default=None, help="default: a random one")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds for the whole run")
    args = parser.parse_args()
    # Stopped from outside (a test runner's timeout), the children are killed on the way out too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("udp_group.py: terminated"))
    if args.seed is None:
        args.seed = random.randrange(1 << 32)
    print(f"seed {args.seed}: reorder {args.reorder}, duplicate {args.duplicate}", flush=True)
    with tempfile.TemporaryDirectory(prefix="udp-group-") as folder:
        try:
            relay = run(args, folder)
            summary = check(pathlib.Path(folder), args.reorder > 0)
        except Failed as e:
            print(f"FAILED (seed {args.seed}):\n{e}", file=sys.stderr)
            return 1
    print(f"relay: {relay['forwarded']} datagrams forwarded, {relay['held_back']} held back, "
          f"{relay['duplicated']} duplicated")
    print(f"members: {summary['payloads']} payloads arrived intact, {summary['reordered']} of "
          f"them overtaken on the way ({summary['late']} audio frames late to the audio client), "
          f"{summary['duplicates_refused']} duplicates refused, nothing lost")
    return 0


if __name__ == "__main__":
    sys.exit(main())
