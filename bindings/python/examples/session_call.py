#!/usr/bin/env python3
"""A three-member call on the member session, each member its own process with one UDP socket.

alice makes the group and adds bob; they talk; carol joins; alice removes bob; alice and carol
talk. This script is the hub that carries the members' datagrams (each prefixed with its plane and
destination) and the stage manager that tells the members what to do; it exits non-zero unless
every text arrived where it should. Run from a checkout after building, or with ZERV_LIBRARY set.
"""
import json
import pathlib
import socket
import subprocess
import sys
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import zerv_stack as zs  # noqa: E402


def member(name, member_id, hub_port):
    session = zs.Session(name.encode(), int(member_id))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    hub = ("127.0.0.1", int(hub_port))
    sock.sendto(b"hello" + int(member_id).to_bytes(4, "big"), hub)
    sock.settimeout(0.01)
    commands = []
    # The stage manager's commands; when it goes away, so does the member.
    threading.Thread(target=lambda: [*map(commands.append, sys.stdin), commands.append("quit")],
                     daemon=True).start()
    now = 0
    while True:
        events = []
        while commands:
            verb, _, arg = commands.pop(0).strip().partition(" ")
            if verb == "quit":
                return
            if verb == "create":
                session.create_group()
            elif verb == "kp":
                print(json.dumps({"kind": "kp", "hex": session.key_package().hex()}), flush=True)
            elif verb == "add":
                session.propose_add(bytes.fromhex(arg))
            elif verb == "remove":
                session.propose_remove(arg.encode())
            elif verb == "say":
                session.send_text(arg)
        try:
            events += session.receive(sock.recv(65536))
        except socket.timeout:
            now += 10
            events += session.tick(now)
        for m in session.outgoing():
            sock.sendto(bytes([m.plane]) + m.to.to_bytes(4, "big") + m.data, hub)
        for e in events:
            if e["kind"] in ("joined", "epoch_changed", "removed", "text", "error"):
                print(json.dumps(e), flush=True)


def hub(sock, members):
    # member id -> address; a datagram to 0 goes to every other member.
    while True:
        data, addr = sock.recvfrom(65536)
        if data.startswith(b"hello"):
            members[int.from_bytes(data[5:9], "big")] = addr
            continue
        to = int.from_bytes(data[1:5], "big")
        for mid, dest in list(members.items()):
            if dest != addr and to in (0, mid):
                sock.sendto(data[5:], dest)


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    threading.Thread(target=hub, args=(sock, {}), daemon=True).start()
    port = sock.getsockname()[1]
    procs = {name: subprocess.Popen([sys.executable, __file__, name, str(i), str(port)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for i, name in enumerate(["alice", "bob", "carol"], 1)}

    def tell(name, line):
        procs[name].stdin.write(line + "\n")
        procs[name].stdin.flush()

    def wait(name, test):  # the member's next event that passes test
        for line in procs[name].stdout:
            event = json.loads(line)
            if event["kind"] == "error":
                raise SystemExit(f"{name}: {event}")
            if test(event):
                return event
        raise SystemExit(f"{name} ended early")

    def join(name):
        tell(name, "kp")
        tell("alice", "add " + wait(name, lambda e: e["kind"] == "kp")["hex"])
        wait(name, lambda e: e["kind"] == "joined")

    def talk(speaker, text, *listeners):
        tell(speaker, "say " + text)
        for name in listeners:
            wait(name, lambda e: e["kind"] == "text" and e["text"] == text)

    tell("alice", "create")
    join("bob")
    talk("bob", "hi alice", "alice")
    join("carol")
    talk("alice", "welcome carol", "bob", "carol")
    tell("alice", "remove bob")
    wait("bob", lambda e: e["kind"] == "removed")
    talk("carol", "just us", "alice")
    for name in procs:
        tell(name, "quit")
        procs[name].wait(timeout=10)
    print("call done: join, talk, join, talk, removal, talk")


if __name__ == "__main__":
    member(*sys.argv[1:]) if len(sys.argv) > 1 else main()
