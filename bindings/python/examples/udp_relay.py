#!/usr/bin/env python3
"""The relay of the UDP example: a hub for the reliable plane (TCP) and a forwarder for the
media plane (UDP) that reorders and duplicates datagrams, as a real network may.

Started by udp_group.py. It prints "ports <udp> <tcp>" on its first line, serves until every
expected member has connected and gone, then prints one line of JSON with its counts and exits.

The hub: a member's first message is {"type": "hello", "member": id}; after it, each message
with a "to" list goes to those members (held until they connect), stamped with "from". A member
subscribes to media with {"type": "subscribe", "port": udp port} and unsubscribes with
{"type": "unsubscribe"} (or by closing its connection).

The forwarder: each media datagram from a subscribed member goes to every other subscribed
member. For each destination it holds back a share of them (--reorder) until 1 to --depth later
datagrams to that destination have gone out, and sends a share twice (--duplicate). A marker
datagram lets out everything held for each destination before it goes on itself: a member that
has a sender's marker has all of that sender's earlier datagrams. Nothing is lost.
"""

import argparse
import json
import random
import socket
import sys
import time

import udp_wire as wire


class Relay:
    def __init__(self, args):
        self.rng = random.Random(args.seed)
        self.reorder, self.duplicate, self.depth = args.reorder, args.duplicate, args.depth
        self.expected = args.members
        self.udp = wire.udp_socket()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.channels = {}      # socket -> Channel, before and after hello
        self.member_of = {}     # socket -> member id, after hello
        self.channel_of = {}    # member id -> Channel
        self.mailbox = {}       # member id -> messages waiting for it to connect
        self.address = {}       # member id -> UDP address, while subscribed
        self.held = {}          # member id -> [[datagrams still to pass, datagram], ...]
        self.seen, self.gone = set(), set()
        self.counts = {"forwarded": 0, "held_back": 0, "duplicated": 0}

    def ports(self):
        return self.udp.getsockname()[1], self.listener.getsockname()[1]

    def serve(self, deadline):
        while not (self.seen and self.seen == self.gone and len(self.seen) >= self.expected):
            if time.monotonic() > deadline:
                raise TimeoutError("the members did not all finish in time")
            for sock in wire.readable([self.udp, self.listener, *self.channels], deadline):
                if sock is self.udp:
                    self.on_datagrams()
                elif sock is self.listener:
                    conn, _ = self.listener.accept()
                    self.channels[conn] = wire.Channel(conn)
                else:
                    self.on_channel(sock)

    # Reliable plane.

    def on_channel(self, sock):
        channel = self.channels[sock]
        try:
            for message in channel.feed():
                self.on_message(sock, message)
        except (ValueError, TypeError, KeyError) as e:
            # A connection that breaks the rules is closed; the others go on.
            print(f"relay: closing a connection: {e}", file=sys.stderr)
            channel.closed = True
        if channel.closed:
            member = self.member_of.pop(sock, None)
            del self.channels[sock]
            sock.close()
            if member is not None:
                self.channel_of.pop(member, None)
                self.unsubscribe(member)
                self.gone.add(member)

    def on_message(self, sock, message):
        member = self.member_of.get(sock)
        kind = message.get("type")
        if member is None:
            if kind != "hello" or not isinstance(message.get("member"), int) or \
                    message["member"] in self.seen:
                raise ValueError(f"it began with {message!r}")
            member = message["member"]
            self.member_of[sock], self.channel_of[member] = member, self.channels[sock]
            self.seen.add(member)
            for waiting in self.mailbox.pop(member, []):
                self.channels[sock].send(waiting)
        elif kind == "subscribe":
            self.address[member] = ("127.0.0.1", int(message["port"]))
            self.held.setdefault(member, [])
        elif kind == "unsubscribe":
            self.unsubscribe(member)
        else:
            message["from"] = member
            for to in message.get("to", []):
                if not isinstance(to, int):
                    raise ValueError(f"a message to {to!r}")
                if to in self.channel_of:
                    self.channel_of[to].send(message)
                elif to not in self.gone:
                    self.mailbox.setdefault(to, []).append(message)

    def unsubscribe(self, member):
        # Whatever is still held for a member that leaves goes nowhere: it has stopped listening.
        self.address.pop(member, None)
        self.held.pop(member, None)

    # Media plane.

    def on_datagrams(self):
        while True:
            try:
                data, source = self.udp.recvfrom(1 << 16)
            except (BlockingIOError, InterruptedError):
                return
            parsed = wire.parse_datagram(data)
            if parsed is None or self.address.get(parsed[1]) != source:
                continue  # only subscribed members send, from their own port
            kind, sender = parsed[0], parsed[1]
            for member in list(self.address):
                if member == sender:
                    continue
                if kind == wire.MARKER:
                    self.flush(member)
                    self.send(member, data)
                else:
                    self.forward(member, data)

    def forward(self, member, data):
        copies = 2 if self.rng.random() < self.duplicate else 1
        self.counts["duplicated"] += copies - 1
        for _ in range(copies):
            if self.rng.random() < self.reorder:
                self.held[member].append([self.rng.randint(1, self.depth), data])
                self.counts["held_back"] += 1
                continue
            self.send(member, data)
            # Every datagram that goes out passes the held ones once; those passed often enough
            # follow it.
            still = []
            for entry in self.held[member]:
                entry[0] -= 1
                if entry[0] == 0:
                    self.send(member, entry[1])
                else:
                    still.append(entry)
            self.held[member] = still

    def flush(self, member):
        for _, data in self.held[member]:
            self.send(member, data)
        self.held[member] = []

    def send(self, member, data):
        self.udp.sendto(data, self.address[member])
        self.counts["forwarded"] += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--members", type=int, required=True, help="members to wait for")
    parser.add_argument("--reorder", type=float, default=0.2)
    parser.add_argument("--duplicate", type=float, default=0.02)
    parser.add_argument("--depth", type=int, default=16)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--deadline", type=float, required=True, help="Unix time to give up")
    args = parser.parse_args()
    relay = Relay(args)
    print("ports %d %d" % relay.ports(), flush=True)
    try:
        relay.serve(wire.deadline(args.deadline))
    except (TimeoutError, ValueError) as e:
        print(f"relay: {e}", file=sys.stderr)
        return 1
    print(json.dumps(relay.counts), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
