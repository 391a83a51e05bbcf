#!/usr/bin/env python3
"""Runs zerv-sim as a user would and checks its JSON report (and picture) against the run asked for.

usage: check_run.py ZERV_SIM [--expect-fail] [--svg] [--repeat] -- ARGS...
"""
import json
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def main():
    argv = sys.argv[1:]
    binary = argv.pop(0)
    split = argv.index("--") if "--" in argv else len(argv)
    flags, args = argv[:split], argv[split + 1:]
    expect_fail = "--expect-fail" in flags
    with tempfile.TemporaryDirectory() as tmp:
        svg_path = os.path.join(tmp, "session.svg")
        command = [binary, "--json"] + args + (["--svg", svg_path] if "--svg" in flags else [])
        # Generous: 32 members for 20 s take minutes under the sanitizers on a busy machine.
        run = subprocess.run(command, capture_output=True, text=True, timeout=900)
        if run.stderr:
            print(run.stderr)
        report = json.loads(run.stdout)
        if expect_fail:
            if run.returncode != 1 or report["verdict"] != "FAIL" or not report["failures"]:
                fail("the run should have failed: %d %s" % (run.returncode, report["verdict"]))
            print("failed as it should: " + "; ".join(report["failures"]))
            return
        if run.returncode != 0 or report["verdict"] != "PASS":
            fail("verdict %s: %s" % (report["verdict"], "; ".join(report["failures"])))
        check_counters(report)
        if "--svg" in flags:
            check_svg(svg_path, report)
        if "--repeat" in flags:
            again = subprocess.run(command, capture_output=True, text=True, timeout=900)
            if again.stdout != run.stdout:
                fail("the same seed gave another report")
    print("ok")


def check_counters(r):
    payloads = r["payloads"]
    if payloads["lost"] or payloads["altered"] or payloads["delivered"] == 0:
        fail("payloads: %s" % payloads)
    members = r["per_member"]
    if len(members) != r["members"]:
        fail("member count")
    for kind in ("audio", "text", "signal"):
        if sum(m["sent"][kind] for m in members) == 0:
            fail("nobody sent %s" % kind)
        if sum(m["delivered"][kind] for m in members) == 0:
            fail("nobody received %s" % kind)
    for m in members:
        if m["sent"]["audio"] == 0 or m["delivered"]["audio"] == 0:
            fail("%s sent or received no audio" % m["name"])
        if m["rejected"]:
            fail("%s refused genuine frames: %s" % (m["name"], m["rejected"]))
    if not any(m["removed_at"] is not None for m in members):
        fail("nobody was removed")
    if not any(m["restarted_at"] is not None for m in members):
        fail("nobody restarted")
    for e in r["epochs"]:
        if e["key_failures"] or (len(e["members"]) > 1 and e["key_checks"] == 0):
            fail("key checks of epoch %d: %s" % (e["epoch"], e))
    expected_epochs = len(r["transitions"]) + 1
    if len(r["epochs"]) != expected_epochs:
        fail("%d epochs checked, %d expected" % (len(r["epochs"]), expected_epochs))
    attack = r["attack_frames"]
    injected = attack["forged"] + attack["replayed"] + attack["edited"]
    if attack["accepted"]:
        fail("attack frames accepted")
    if r["attack"]:
        if min(attack["forged"], attack["replayed"], attack["edited"]) == 0:
            fail("the attacker did not try every kind: %s" % attack)
        if attack["refused"] != injected:
            fail("attack frames unaccounted for: %s" % attack)
        # Frames captured before the restart are replayed at the restored member, which refuses
        # them itself until its own update is applied.
        restarted = [m for m in members if m["restarted_at"] is not None][0]
        if not restarted["attack_refused"]:
            fail("no replay reached the restarted member")
    elif injected:
        fail("attack frames without --attack")
    if r["nonces"]["repeated"] or not r["nonces"]["frames"] or not r["nonces"]["sframe"]:
        fail("nonces: %s" % r["nonces"])
    if not any(t["change"] == "update" for t in r["transitions"]):
        fail("the restarted member never renewed its keys")
    if r["loss"] > 0 and payloads["network_lost"] == 0:
        fail("--loss lost nothing")
    # Overtaken frames inside the replay window are delivered, none refused as too late.
    if r["reorder"] > 0 and (payloads["reordered"] == 0 or payloads["late"]):
        fail("--reorder: %s" % payloads)
    if r["dup"] > 0 and sum(m["duplicate"] for m in members) == 0:
        fail("--dup doubled nothing")


def check_svg(path, r):
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as e:
        fail("the picture is not well-formed XML: %s" % e)
    if root.tag != "{http://www.w3.org/2000/svg}svg":
        fail("the picture is not SVG: " + root.tag)
    texts = " ".join(t for el in root.iter() for t in [el.text or ""])
    for m in r["per_member"]:
        if m["name"] not in texts:
            fail("the picture lacks " + m["name"])
    for e in r["epochs"]:
        if "epoch %d" % e["epoch"] not in texts:
            fail("the picture lacks epoch %d" % e["epoch"])
    for word in ("removed", "restart", "joined"):
        if word not in texts:
            fail("the picture does not show " + word)
    check_layout(root, r)


def texts_with_style(element, style=None):
    """Every text element with its font size and anchor, inherited from its groups."""
    style = dict(style or {"font-size": 11.0, "text-anchor": "start"})
    if "font-size" in element.attrib:
        style["font-size"] = float(element.attrib["font-size"])
    if "text-anchor" in element.attrib:
        style["text-anchor"] = element.attrib["text-anchor"]
    if element.tag.endswith("}text"):
        yield element, style
    for child in element:
        yield from texts_with_style(child, style)


def extent(element, style):
    """Where a text runs, with a width on the short side of any sans-serif font."""
    x, width = float(element.attrib["x"]), len(element.text or "") * style["font-size"] * 0.5
    start = {"start": x, "middle": x - width / 2, "end": x - width}[style["text-anchor"]]
    return start, start + width


def check_layout(root, r):
    """Labels stay inside the picture and apart; each epoch has a colour of its own; every lane
    has a scale for its bars; the time axis reaches the end of the session."""
    width = float(root.attrib["width"])
    tids = {}
    ticks = []
    for element, style in texts_with_style(root):
        start, end = extent(element, style)
        if start < 0 or end > width:
            fail("text runs out of the picture: %r at %s" % (element.text, element.attrib["x"]))
        if element.attrib.get("class") == "tid":
            tids.setdefault(element.attrib["y"], []).append((start, end, element.text))
        if element.attrib.get("class") == "tick":
            ticks.append(int(element.text.rstrip("s")))
    for row in tids.values():
        row.sort()
        for (_, end, a), (start, _, b) in zip(row, row[1:]):
            if end > start:
                fail("transition labels run together: %s and %s" % (a, b))
    fills = {}
    for element in root.iter("{http://www.w3.org/2000/svg}rect"):
        classes = element.attrib.get("class", "").split()
        if "epoch" in classes:
            fills.setdefault(element.attrib["fill"], set()).update(c for c in classes if c != "epoch")
    shared = [epochs for epochs in fills.values() if len(epochs) > 1]
    if shared:
        fail("epochs share a colour: %s" % shared)
    scales = [e for e in root.iter("{http://www.w3.org/2000/svg}text") if e.attrib.get("class") == "scale"]
    if len(scales) < len(r["per_member"]):
        fail("%d bar scales for %d lanes" % (len(scales), len(r["per_member"])))
    if not ticks or max(ticks) < r["ended_at"]:
        fail("the time axis ends at %ss, the session at %ss" % (max(ticks or [0]), r["ended_at"]))


if __name__ == "__main__":
    main()
