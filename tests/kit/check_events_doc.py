#!/usr/bin/env python3
"""Keeps the documentation of node events and accept results in step with the code.

The members each event kind and each client's accept result write, in the order written, must be
exactly those of the README's "Events and results" table, and each must be named in the header's
events page and in the function's own comment.

usage: check_events_doc.py SOURCE_DIR
"""
import os
import re
import sys

KEY = re.compile(r'(?:w\.key|number)\("([a-z0-9_]+)"')
QUOTED = re.compile(r'"([a-z0-9_]+)"')
CLIENTS = {
    "vokt_client_accept": "vokt/client.cpp",
    "myrk_client_accept": "myrk/client.cpp",
    "druv_client_accept": "druv/client.cpp",
}

failures = []


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return f.read()


def ordered(items):
    return list(dict.fromkeys(items))


def code_events(root):
    """kind -> members after "kind", from the event writer."""
    events = {}
    for block in read(root, "node/events.cpp").split("void operator()")[1:]:
        kind = re.search(r'w\.key\("kind"\)\.string\("([a-z_]+)"\)', block).group(1)
        events[kind] = [k for k in KEY.findall(block) if k != "kind"]
    return events


def code_results(root):
    """client function -> keys of its results, in the order first written."""
    return {fn: ordered(KEY.findall(read(root, path))) for fn, path in CLIENTS.items()}


def readme_table(root):
    """(returned by, kind or status) -> members in row order, from the README's table."""
    text = read(root, "README.md")
    start = text.index("\n## Events and results\n")
    section = text[start:text.index("\n## ", start + 1)]
    rows = {}
    source = kind = ""
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if not line.startswith("| ") or len(cells) != 4:
            continue
        if cells[0] == "Returned by":
            if rows:
                break  # the next table: control arguments
            continue
        source = cells[0] or source
        kind = cells[1] or kind
        if cells[3].startswith("reserved names"):
            continue  # named so that no later version gives them another meaning; never written
        members = [] if cells[2] == "none" else QUOTED.findall(cells[2])
        rows.setdefault((source, kind), []).extend(members)
    return rows


def header_page(header):
    start = header.index("@page events")
    return header[start:header.index("*/", start)]


def comment_before(header, function):
    """The doc comment of a function's declaration."""
    end = re.search(r"ZERV_API [^;(]*\b%s\(" % function, header).start()
    return header[header.rindex("/**", 0, end):end]


def check(root):
    events, results = code_events(root), code_results(root)
    table = readme_table(root)

    # README: node events, kind by kind, exactly.
    documented = {}
    for (source, kinds), members in table.items():
        if source != "node events":
            continue
        for kind in QUOTED.findall(kinds) if kinds != "every kind" else []:
            documented[kind] = members
    if table.get(("node events", "every kind")) != ["kind"]:
        failures.append('README: the "every kind" row must name "kind" alone')
    for kind in sorted(set(events) | set(documented)):
        if events.get(kind) != documented.get(kind):
            failures.append("README: %s documents %s, the code writes %s"
                            % (kind, documented.get(kind), events.get(kind)))

    # README: each accept result, exactly.
    for fn, keys in results.items():
        members = [m for (source, _), ms in table.items() if source == "`%s`" % fn for m in ms]
        if members != keys:
            failures.append("README: %s documents %s, the code writes %s" % (fn, members, keys))

    # Header: the events page names every kind and member; each function's comment its own.
    header = read(root, "include/zerv_stack.h")
    page = header_page(header)
    items = re.split(r"\n \* - ", page)
    for kind, members in events.items():
        item = next((i for i in items if re.match(r'("[a-z_]+", )*"%s"' % kind, i)), None)
        if item is None:
            failures.append("header: the events page has no item for %s" % kind)
            continue
        missing = [m for m in members if '"%s"' % m not in item]
        if missing:
            failures.append("header: the events page lacks %s of %s" % (missing, kind))
    on_wire = comment_before(header, "zerv_node_on_wire")
    for kind in events:
        if '"%s"' % kind not in on_wire:
            failures.append("header: zerv_node_on_wire does not name %s" % kind)
    for fn, keys in results.items():
        item = next((i for i in items if i.startswith(fn + "()")), "")
        own = comment_before(header, fn)
        for key in keys:
            if '"%s"' % key not in item:
                failures.append("header: the events page lacks %s of %s" % (key, fn))
            if '"%s"' % key not in own:
                failures.append("header: the comment of %s lacks %s" % (fn, key))


def main():
    check(sys.argv[1])
    for f in failures:
        print("FAIL: " + f)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
