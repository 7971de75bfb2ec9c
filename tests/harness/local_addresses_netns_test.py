"""local_ipv4_addresses inside a network namespace of our own, with addresses we choose."""
import os
import subprocess
import sys
import uuid

import harness_client

harness = sys.argv[1]
if os.geteuid() != 0:
    print("SKIP: needs root for a network namespace")
    sys.exit(77)

ns = "kvaddr-" + uuid.uuid4().hex[:8]


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def nsip(*args):
    ip("netns", "exec", ns, "ip", *args)


try:
    try:
        ip("netns", "add", ns)
        nsip("link", "set", "lo", "up")
        nsip("link", "add", "kv0", "type", "veth", "peer", "name", "kv1")
    except subprocess.CalledProcessError as e:
        print(f"SKIP: cannot create network namespaces here: {e.stderr.decode(errors='replace').strip()}")
        sys.exit(77)
    for addr in ["127.0.0.1/8", "169.254.3.4/16", "192.168.1.20/24", "8.8.8.8/32", "10.0.0.5/8", "100.64.1.2/10"]:
        nsip("addr", "add", addr, "dev", "kv0")
    # A second link holding the same 10.0.0.5 gives one entry; a link that is down counts for nothing.
    nsip("link", "add", "kv2", "type", "veth", "peer", "name", "kv3")
    nsip("addr", "add", "10.0.0.5/32", "dev", "kv2")
    nsip("addr", "add", "10.9.9.9/32", "dev", "kv3")
    nsip("link", "set", "kv0", "up")
    nsip("link", "set", "kv2", "up")
    lines, by_id, stderr = harness_client.run(
        harness, [{"id": 1, "cmd": "local_ipv4_addresses"}], prefix=["ip", "netns", "exec", ns])
    got = by_id[1].get("reply")
    expected = ["192.168.1.20", "10.0.0.5", "100.64.1.2"]
    if got != expected:
        print(f"FAIL expected {expected}, got {by_id[1]}")
        sys.exit(1)
    if 'Локальные адреса для поиска принтеров: ["192.168.1.20", "10.0.0.5", "100.64.1.2"]' not in stderr:
        print(f"FAIL log line missing:\n{stderr}")
        sys.exit(1)
    print("ok", got)
finally:
    subprocess.run(["ip", "netns", "del", ns], capture_output=True)
