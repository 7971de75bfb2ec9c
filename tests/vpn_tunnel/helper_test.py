"""The VPN helper's channel: it serves only the process that started it, only the five
operations, and ends when that process ends.

  1. the five operations answer without a tunnel; an unknown one is refused; a malformed
     request and a message over the limit are refused; a message far over a socket buffer
     (as a large hub configuration makes) is served
  2. a second client (another process holding the same socket) is refused, the first one still
     served, also after an empty packet from it
  3. a socket whose peer is not the helper's parent: the helper refuses it and exits 3
  4. the parent dies while another process keeps the socket open: the helper exits anyway
"""
import argparse
import ctypes
import json
import os
import socket
import subprocess
import sys
import time

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def spawn(helper, sock, argv=None):
    """Starts the helper with `sock` as descriptor 3; like the plugin, credentials are on from the
    first message."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    fd = sock.fileno()
    return subprocess.Popen(argv or [helper], preexec_fn=lambda: os.dup2(fd, 3), pass_fds=(3,),
                            stderr=subprocess.PIPE)


PACKET = 32768  # a message goes in packets of this size at most: "+" more follows, "." the last


def send(sock, data):
    pieces = [data[i:i + PACKET - 1] for i in range(0, len(data), PACKET - 1)] or [b""]
    for i, piece in enumerate(pieces):
        sock.send((b"." if i == len(pieces) - 1 else b"+") + piece)


def receive(sock):
    data = b""
    while True:
        packet = sock.recv(PACKET + 1)
        if not packet:
            raise ConnectionError("the helper closed the channel")
        data += packet[1:]
        if packet[:1] == b".":
            return data


def request(sock, message, timeout=10):
    send(sock, json.dumps(message).encode() if not isinstance(message, bytes) else message)
    return answer(sock, timeout)


def answer(sock, timeout=10):
    sock.settimeout(timeout)
    while True:
        reply = json.loads(receive(sock))
        if "log" not in reply:
            return reply


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", required=True)
    helper = ap.parse_args().helper

    # 1. The five operations, and everything else refused.
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    proc = spawn(helper, theirs)
    theirs.close()
    check(request(ours, {"id": 1, "op": "status"}) == {"id": 1, "ok": "Disconnected"}, "status answers Disconnected")
    check(request(ours, {"id": 2, "op": "runtime_status"}) == {"id": 2, "error": "Tunnel is not running"},
          "runtime_status without a tunnel: Tunnel is not running")
    check(request(ours, {"id": 3, "op": "stop"}) == {"id": 3, "ok": None}, "stop without a tunnel succeeds")
    avail = request(ours, {"id": 4, "op": "is_available"})
    check(avail == {"id": 4, "ok": os.path.exists("/dev/net/tun")}, f"is_available follows /dev/net/tun ({avail})")
    check(request(ours, {"id": 5, "op": "delete_route", "route": "0.0.0.0/0"}) ==
          {"id": 5, "error": "unknown operation"}, "an unknown operation is refused")
    check(request(ours, {"id": 6, "op": "START"}) == {"id": 6, "error": "unknown operation"},
          "operation names are exact")
    check(request(ours, b"not json") == {"error": "invalid request"}, "a malformed request is refused")
    ours.send(b"{\"id\":9,\"op\":\"status\"}")
    check(answer(ours) == {"error": "invalid request"}, "a packet without its first byte is refused")
    check(request(ours, {"id": 7, "op": "start", "config": {"address": "x"}}) == {"id": 7, "error": "invalid request"},
          "a start without a whole configuration is refused")
    check(request(ours, b"x" * (8 * 1024 * 1024 + 1)) == {"error": "message too large"},
          "a message over 8 MiB is refused")
    big = {"id": 10, "op": "status", "padding": "x" * (3 << 19)}
    check(request(ours, big) == {"id": 10, "ok": "Disconnected"}, "a message of 1.5 MiB is served whole")

    # 2. A second client on the same socket: a forked child of ours.
    child = os.fork()
    if child == 0:
        try:
            send(ours, json.dumps({"id": 100, "op": "stop"}).encode())
        finally:
            os._exit(0)
    os.waitpid(child, 0)
    refusal = answer(ours)
    check(refusal == {"error": "refused: the helper serves only the process that started it"},
          f"a second client is refused ({refusal})")
    check(request(ours, {"id": 8, "op": "status"}) == {"id": 8, "ok": "Disconnected"}, "the first client is still served")
    # An empty packet from the second client reads like the end of the channel but for its sender.
    child = os.fork()
    if child == 0:
        try:
            ours.send(b"")
        finally:
            os._exit(0)
    os.waitpid(child, 0)
    try:
        refusal = answer(ours)
        after = request(ours, {"id": 11, "op": "status"})
    except ConnectionError as e:
        refusal = after = str(e)
    check(refusal == {"error": "refused: the helper serves only the process that started it"},
          f"an empty packet from a second client is refused ({refusal})")
    check(after == {"id": 11, "ok": "Disconnected"}, "after an empty packet of a second client the first one is still served")

    ours.close()
    try:
        proc.wait(timeout=5)
        check(proc.returncode == 0, "the helper ends when its channel closes")
    except subprocess.TimeoutExpired:
        proc.kill()
        check(False, "the helper ends when its channel closes")
    stderr = proc.stderr.read().decode()
    check("refused a message from a second client" in stderr, "the refusal is written to standard error")

    # 3. The socket's peer is not the helper's parent (sh starts it and stays its parent).
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    proc = spawn(helper, theirs, ["/bin/sh", "-c", f"'{helper}'; exit $?"])
    theirs.close()
    proc.wait(timeout=10)
    check(proc.returncode == 3, f"a peer other than the parent is refused (exit {proc.returncode})")
    ours.close()

    # 4. The parent dies; a grandchild keeps the socket open, so only the parent check can end it.
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    script = r"""
import os, socket, subprocess, sys, time
ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
theirs.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
fd = theirs.fileno()
p = subprocess.Popen([sys.argv[1]], preexec_fn=lambda: os.dup2(fd, 3), pass_fds=(3,))
theirs.close()
ours.send(b'.{"id":1,"op":"status"}')
ours.recv(70000)
holder = os.fork()
if holder == 0:
    time.sleep(30)
    os._exit(0)
print(p.pid, holder, flush=True)
os._exit(0)
"""
    parent = subprocess.Popen([sys.executable, "-c", script, helper], stdout=subprocess.PIPE, text=True)
    helper_pid, holder_pid = (int(v) for v in parent.stdout.readline().split())
    parent.wait(timeout=10)
    gone = False
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        pid, _ = os.waitpid(helper_pid, os.WNOHANG)
        if pid == helper_pid:
            gone = True
            break
        time.sleep(0.05)
    check(gone, "the helper exits when its parent dies, though its socket is still open")
    os.kill(holder_pid, 9)
    os.waitpid(holder_pid, 0)
    if not gone:
        os.kill(helper_pid, 9)

    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all helper checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
