#!/usr/bin/env python3
"""The comparison behind namespace_adapters.sh.

usage: namespace_adapters.py --links LINKS.json --wine RECORDS.json --primary MAC
                             [--tool TOOL.json] [--standin RECORDS.json [--standin-tool TOOL.json]]

LINKS is `ip -j link`; RECORDS are adapter_records_dump outputs (Wine's real query, the
Linux stand-in); TOOL is `orvane-adapters --json` (under Wine on the release DLL; on Linux
on the shared object, whose adapter query is the stand-in). Checks, printing every finding:
  1. Wine lists exactly the kernel's interfaces, in whatever order it reports them, with the
     kernel's MACs; and its records agree with its own interface table (GetIfTable) on each
     interface's type and hardware address, whatever types it gives.
  2. The plug-in's four lists and its result are what the records of the system it ran on
     give by the command's rules, in the system's order, and the primary adapter is the one
     the namespace was built to make primary in that order (MAC, given for a system that
     lists in ascending index; worked out from the kernel's links in any other order).
  3. The stand-in's records differ from Wine's only as the table in docs/architecture.md says.
A system that refused the dump's flags 0x10 was asked with the command's own 0x0F (the dump
says so, and so does this check): its address lists are then absent, as the plug-in sees them.
Exit 0 when all hold, 1 otherwise.
"""
import argparse
import json
import sys

# The command's names for interface types; any other type has the empty name.
TYPE_NAMES = {1: "Other", 6: "Ethernet", 9: "Token-Ring", 23: "PPP", 24: "Software-Loopback",
              37: "ATM", 71: "IEEE80211", 131: "Tunnel", 144: "IEEE1394"}
IF_TYPE_ETHERNET = 6
IPV4_ENABLED = 0x80   # IP_ADAPTER_IPV4_ENABLED
IPV6_ENABLED = 0x100  # IP_ADAPTER_IPV6_ENABLED

problems = []


def problem(text):
    problems.append(text)
    print("  FAIL: " + text)


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def dump_of(path, who):
    dump = load(path)
    if dump["rc"] != 0:
        problem(f"{who}: the adapter query returned {dump['rc']}")
    for refusal in dump.get("refused", []):
        print(f"{who} refused the query's flags 0x{refusal['flags']:02X} (error {refusal['rc']}); "
              f"its records were read with flags 0x{dump['flags']:02X}, the command's own")
    return dump


def asked_unicast(dump):
    return not dump.get("flags", 0x10) & 0x01   # GAA_FLAG_SKIP_UNICAST


def mac_of(record):
    return record["PhysicalAddress"] if record["PhysicalAddressLength"] == 6 else ""


def expected_command(records):
    """The four lists and the result that the command must make of these records."""
    rows = [{"mac": mac_of(r), "type": TYPE_NAMES.get(r["IfType"], ""),
             "description": r["Description"] or "", "friendlyName": r["FriendlyName"] or ""}
            for r in records]
    primary = ""
    for r in records:
        # Case-sensitive: only a description with "Bluetooth" itself keeps an adapter out.
        if r["IfType"] == IF_TYPE_ETHERNET and r["PhysicalAddressLength"] == 6 and \
                "Bluetooth" not in (r["Description"] or ""):
            primary = r["PhysicalAddress"]
    return rows, primary


def check_wine_against_kernel(links, wine):
    print(f"Wine's records against `ip -j link` (Wine's order: indexes {[r['IfIndex'] for r in wine]}):")
    by_index = {l["ifindex"]: l for l in links}
    indexes = [r["IfIndex"] for r in wine]
    if len(set(indexes)) != len(indexes) or set(indexes) != set(by_index):
        problem(f"Wine lists interface indexes {indexes}, the kernel {sorted(by_index)}")
        return
    for r in wine:
        link = by_index[r["IfIndex"]]
        name, kind = link["ifname"], link.get("link_type", "")
        if kind == "ether":
            ok = r["PhysicalAddressLength"] == 6 and r["PhysicalAddress"] == link["address"]
        elif kind in ("loopback", "none"):
            ok = r["PhysicalAddressLength"] == 0  # the loopback's zeros are no address
        else:
            problem(f"{name}: link type {kind!r}, which this test has not seen Wine report")
            continue
        print(f"  {name:16} {kind:9} ip {link.get('address', '-'):17}  Wine {r['PhysicalAddress'] or '-':17}"
              f"  {'ok' if ok else 'DIFFERENT'}")
        if not ok:
            problem(f"{name}: Wine's hardware address {r['PhysicalAddress']!r} "
                    f"(length {r['PhysicalAddressLength']}) is not the kernel's {link.get('address')!r}")


def check_wine_against_its_table(dump):
    """Wine's two accounts of its interfaces, the adapter query and the interface table, agree."""
    table = dump.get("ifTable")
    print("Wine's records against its own interface table (GetIfTable):")
    if table is None:
        problem("the Windows record dump has no interface table")
        return
    if table["rc"] != 0:
        problem(f"Wine's GetIfTable returned {table['rc']}")
        return
    rows = {row["Index"]: row for row in table["rows"]}
    records = dump["adapters"]
    if sorted(rows) != sorted(r["IfIndex"] for r in records):
        problem(f"Wine's interface table has indexes {sorted(rows)}, its adapter query "
                f"{sorted(r['IfIndex'] for r in records)}")
        return
    for r in records:
        row = rows[r["IfIndex"]]
        mac = r["PhysicalAddress"] if r["PhysicalAddressLength"] else ""
        ok = r["IfType"] == row["Type"] and mac == row["PhysAddr"]
        print(f"  {r['IfIndex']:3} type {r['IfType']:3} / table {row['Type']:3}  "
              f"{mac or '-':17} / table {row['PhysAddr'] or '-':17}  {'ok' if ok else 'DIFFERENT'}")
        if not ok:
            problem(f"index {r['IfIndex']}: the adapter query gives type {r['IfType']} and address {mac!r}, "
                    f"the interface table type {row['Type']} and address {row['PhysAddr']!r}")


def primary_in_order(links, records, wanted_primary):
    """The primary the namespace makes, for the order the system listed its records in."""
    indexes = [r["IfIndex"] for r in records]
    if indexes == sorted(indexes):
        return wanted_primary
    # The rule on the kernel's own account of each link, taken in the system's order: the last
    # Ethernet link whose name (the system's description of it) has no "Bluetooth".
    by_index = {l["ifindex"]: l for l in links}
    primary = ""
    for i in indexes:
        link = by_index.get(i)
        if link and link.get("link_type") == "ether" and "Bluetooth" not in link["ifname"]:
            primary = link["address"]
    print(f"  the system lists indexes {indexes}, not ascending: in that order the namespace's "
          f"primary is {primary or '(none)'}")
    return primary


def check_tool_against_records(tool, records, system, wanted_primary):
    print(f"The plug-in's lists against {system}'s records:")
    rows, primary = expected_command(records)
    got = tool["adapters"]
    for k in range(max(len(rows), len(got))):
        want = rows[k] if k < len(rows) else None
        have = got[k] if k < len(got) else None
        shown = have or want
        print(f"  {k + 1}: {shown['mac'] or '-':17} {shown['type']:18} {shown['description']:16} "
              f"{shown['friendlyName']:16} {'ok' if want == have else 'DIFFERENT'}")
        if want != have:
            problem(f"element {k + 1}: the plug-in reports {have}, {system}'s record gives {want}")
    print(f"  primary: plug-in {tool['primary'] or '(none)'}, by the rule {primary or '(none)'}")
    if tool["primary"] != primary:
        problem(f"the plug-in's result is {tool['primary']!r}, the rule gives {primary!r}")
    if primary != wanted_primary:
        problem(f"the namespace was built so that {wanted_primary} is primary, the rule gives {primary!r}")
    if tool["hostCalls"] <= 0:
        problem("the tool counted no host calls")


# How the Linux stand-in's record differs from Wine's, field by field: each rule gives, from
# the kernel's account of the link and Wine's own record, the stand-in's expected value and
# Wine's (a value, a test of the value, or None for a field Wine fills as it sees fit).
# Every other field must be equal. The table of Wine's and the stand-in's views in
# docs/architecture.md
# lists the same rules.
def is_up(link):
    return "UP" in link.get("flags", [])


def has_carrier(link):
    return "LOWER_UP" in link.get("flags", [])


def wine_flags(r):
    v4 = any(":" not in a for a in r["Unicast"])
    v6 = any(":" in a for a in r["Unicast"])
    return (IPV4_ENABLED if v4 else 0) | (IPV6_ENABLED if v6 else 0)


STANDIN_RULES = {
    "AdapterName": lambda link, w: (link["ifname"], "{%08X-0000-0000-0000-4E6574446576}" % link["ifindex"]),
    # A link without hardware address (a tun): the stand-in says Tunnel; Wine's type is its own
    # choice (Wine 8 says Other, Wine 10 PPP), held to its interface table elsewhere.
    "IfType": lambda link, w: (131, None) if link.get("link_type") == "none" else (w["IfType"], w["IfType"]),
    "OperStatus": lambda link, w: (1 if is_up(link) and has_carrier(link) else 2, 1 if is_up(link) else 2),
    "Flags": lambda link, w: (0, wine_flags(w)),
    "FirstUnicastAddress": lambda link, w: (False, bool(w["Unicast"])),
    "FirstPrefix": lambda link, w: (False, None),
    "FirstDnsServerAddress": lambda link, w: (False, None),
    "Luid": lambda link, w: (0, lambda luid: luid >> 48 == w["IfType"] and luid & 0xFFFFFF == 0 and luid != 0),
    "ConnectionType": lambda link, w: (0, 1),
}
WINE_ONLY = {"Unicast"}


def check_standin_against_wine(links, standin, wine_dump):
    print("The Linux stand-in's records against Wine's:")
    wine = wine_dump["adapters"]
    if sorted(r["IfIndex"] for r in standin) != sorted(r["IfIndex"] for r in wine):
        problem(f"the stand-in lists indexes {[r['IfIndex'] for r in standin]}, Wine {[r['IfIndex'] for r in wine]}")
        return
    # Each system's order is its own (the tool is held to each in its order above); the
    # records are compared interface by interface.
    standin_by_index = {r["IfIndex"]: r for r in standin}
    rules = dict(STANDIN_RULES)
    if not asked_unicast(wine_dump):
        # Without unicast addresses Wine's own list is empty; its flags are not judged by it.
        rules["Flags"] = lambda link, w: (0, None)
    by_index = {l["ifindex"]: l for l in links}
    seen = {}
    for w in wine:
        s = standin_by_index[w["IfIndex"]]
        link = by_index.get(w["IfIndex"])
        if link is None:
            problem(f"no kernel interface has index {w['IfIndex']}")
            continue
        for field in w:
            if field in WINE_ONLY:
                continue
            if field not in s:
                problem(f"{link['ifname']}: the stand-in's dump has no {field}")
                continue
            rule = rules.get(field)
            want_s, want_w = rule(link, w) if rule else (w[field], w[field])
            if want_w is None:
                wine_ok = True
            elif callable(want_w):
                wine_ok = want_w(w[field])
            else:
                wine_ok = w[field] == want_w
            ok = s[field] == want_s and wine_ok
            if s[field] != w[field] or not ok:
                seen.setdefault(field, []).append((link["ifname"], s[field], w[field], ok))
            if not ok:
                problem(f"{link['ifname']}.{field}: stand-in {s[field]!r}, Wine {w[field]!r}; the documented "
                        f"rule expects stand-in {want_s!r}" + ("" if callable(want_w) or want_w is None else f", Wine {want_w!r}"))
    if not seen:
        print("  no differences")
    for field, rows in seen.items():
        print(f"  {field}:")
        for name, s, w, ok in rows:
            print(f"    {name:16} stand-in {json.dumps(s):42} Wine {json.dumps(w)}{'' if ok else '  UNDOCUMENTED'}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--links", required=True)
    parser.add_argument("--wine", required=True)
    parser.add_argument("--primary", required=True)
    parser.add_argument("--tool")
    parser.add_argument("--standin")
    parser.add_argument("--standin-tool")
    args = parser.parse_args()
    links = load(args.links)
    wine_dump = dump_of(args.wine, "Wine")
    wine = wine_dump["adapters"]
    check_wine_against_kernel(links, wine)
    check_wine_against_its_table(wine_dump)
    if args.tool:
        check_tool_against_records(load(args.tool), wine, "Wine", primary_in_order(links, wine, args.primary))
    if args.standin:
        standin = dump_of(args.standin, "stand-in")["adapters"]
        check_standin_against_wine(links, standin, wine_dump)
        if args.standin_tool:
            check_tool_against_records(load(args.standin_tool), standin, "the stand-in",
                                       primary_in_order(links, standin, args.primary))
    print(f"{len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
