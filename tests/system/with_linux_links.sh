#!/bin/sh
# Runs a command with the machine's network interfaces, as Linux reports them, in the
# environment variable ORVANE_LINUX_LINKS: one line per interface in the kernel's order,
# "ifindex<TAB>name<TAB>link type<TAB>address<TAB>wireless (1 or 0)". Interface names hold
# no whitespace, so the tab-separated form is unambiguous. Read here, outside Wine, so
# that the Windows side has an independent account to be compared with.
set -eu
links=$(ip -j link)
ORVANE_LINUX_LINKS=$(printf '%s' "$links" | python3 -c '
import json, os, sys
for link in json.load(sys.stdin):
    name = link["ifname"]
    wireless = os.path.exists(f"/sys/class/net/{name}/wireless") or \
        os.path.exists(f"/sys/class/net/{name}/phy80211")
    print("\t".join([str(link["ifindex"]), name, link.get("link_type", ""),
                     link.get("address", ""), "1" if wireless else "0"]))
')
export ORVANE_LINUX_LINKS
exec "$@"
