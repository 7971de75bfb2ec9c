"""The printer fetch proxy through the headless hub against stand-in printer hosts: whole and
streamed replies, header filtering, redirects, frame errors, host slots and cancel."""
import json
import socket
import sys
import time

from hub import Checks, Hub, Peers, frame, unframe

harness = sys.argv[1]
peers = Peers("127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.5", "127.0.0.5", "127.0.0.6")
A, A2, B, S1, S2, C = peers.origins
hub = Hub(harness)
check = Checks()
n = 0


def fid():
    global n
    n += 1
    return "f%d" % n


def get(url, method="GET", headers=None, body=b""):
    meta = {"id": fid(), "url": url, "method": method}
    if headers is not None:
        meta["headers"] = headers
    return hub.fetch_whole(meta, body)


def echo(method="GET", headers=None, body=b"", url=None):
    head, data, _ = get(url or A + "/echo", method, headers, body)
    if head == "error":
        return {"error": data}
    info = json.loads(data)
    info["lower"] = {k.lower(): v for k, v in info["headers"]}
    return info


def pattern(n):
    return bytes(i % 251 for i in range(n))


# ---- whole and streamed replies ----
head, data, pieces = get(A + "/len/262144")
check.eq("262144 bytes come whole", (head["done"], len(data), pieces), (True, 262144, []))
check.eq("whole body bytes", data == pattern(262144), True)
head, data, pieces = get(A + "/len/262145")
check.eq("262145 bytes are streamed", (head["done"], len(data), data == pattern(262145)), (False, 262145, True))
check.true("the first piece of a streamed reply holds everything at hand", pieces and pieces[0] > 0, str(pieces))

meta = {"id": fid(), "url": A + "/len/262145", "method": "GET"}
kind, value = hub.result(hub.fetch(meta))
first, _ = unframe(value)
check.eq("a streamed reply frame says done false and has no body", (first["done"], len(value) - 4 - len(json.dumps(first, separators=(",", ":")))), (False, 0))

head, data, _ = get(A + "/head-len", "HEAD")
check.eq("HEAD answers whole without a body", (head["done"], data, dict(head["headers"]).get("content-length")), (True, b"", "1000"))
head, data, _ = get(A + "/head-len", "head")
check.eq("the method head is an ordinary method", (head["done"], data), (True, b"lower head"))
for code in (204, 304):
    head, data, _ = get(A + "/status/%d" % code)
    check.eq("status %d has no body" % code, (head["status"], head["done"], data), (code, True, b""))
head, data, _ = get(A + "/status/599")
check.eq("599 has no reason phrase", (head["status"], head["statusText"], data), (599, "", b"x"))
head, data, _ = get(A + "/status/404")
check.eq("404 reason phrase", (head["statusText"], head["url"]), ("Not Found", A + "/status/404"))
head, data, _ = get(A + "/cookies")
check.eq("repeated headers stay pairs in order",
         [h for h in head["headers"] if h[0] in ("set-cookie", "x-mid")],
         [["set-cookie", "a=1"], ["set-cookie", "b=2"], ["x-mid", "m"]])

head, data, pieces = get(A + "/chunked/10")
check.eq("a chunked reply of 10 bytes is streamed", (head["done"], data), (False, pattern(10)))
check.true("its pieces are the 10 bytes then possibly only the end", pieces in ([10], [10, 0]), str(pieces))
head, data, pieces = get(A + "/chunked/11?length=5")
check.eq("a chunked reply's content-length does not cut it", (head["done"], data), (False, pattern(11)))
head, data, pieces = get(A + "/chunked/3000000?step=100000")
check.eq("a long chunked reply arrives whole", data == pattern(3000000), True)
check.true("reads gather about 1 MiB when it is at hand",
           max(pieces) >= 1048576 and max(pieces) <= 1048576 + 256 * 1024, str(pieces))
head, data, _ = get(A + "/gzip/5000")
names = [h[0] for h in head["headers"]]
check.eq("a gzip reply is decoded and streamed", (head["done"], data == pattern(5000)), (False, True))
check.eq("a decoded reply carries neither content-encoding nor content-length",
         ("content-encoding" in names, "content-length" in names), (False, False))
head, data, _ = get(A + "/gzip/300000?chunked=1")
check.eq("a chunked gzip reply is decoded", data == pattern(300000), True)

# ---- headers ----
e = echo(headers=[["Cookie", "a=1"], ["Host", "evil.example"], ["Origin", "http://evil"], ["Sec-Fetch-Mode", "cors"],
                  ["Proxy-Authorization", "Basic eA=="], ["Keep-Alive", "timeout=5"], ["User-Agent", "page/1"],
                  ["Accept-Encoding", "br"], ["X-Custom", "1"], ["x-custom", "2"], ["X-Empty", ""]])
L = e["lower"]
check.eq("dropped headers never reach the printer",
         [k for k in ("cookie", "origin", "sec-fetch-mode", "proxy-authorization", "expect", "accept") if k in L], [])
check.eq("Host is the printer's", L.get("host"), A[len("http://"):])
check.eq("Keep-Alive and the page's User-Agent pass", (L.get("keep-alive"), L.get("user-agent")), ("timeout=5", "page/1"))
check.eq("the client asks for gzip whatever the page asked", L.get("accept-encoding"), "gzip")
check.eq("repeated names keep every value", [v for k, v in e["headers"] if k.lower() == "x-custom"], ["1", "2"])
check.eq("an empty value is sent as empty", L.get("x-empty"), "")
e = echo(headers=[["Range", "bytes=0-1"]])
check.eq("with Range: identity", e["lower"].get("accept-encoding"), "identity")
e = echo()
check.eq("the client's user agent", e["lower"].get("user-agent"), "KorvaneHub/1.0.245")
check.eq("no content-length on a bodiless GET", "content-length" in e["lower"], False)
e = echo("POST")
check.eq("an empty POST carries content-length 0", e["lower"].get("content-length"), "0")
e = echo("PATCH")
check.eq("an empty PATCH carries none", "content-length" in e["lower"], False)
e = echo("PUT", body=b"payload")
check.eq("a body goes out as it is", (e["method"], e["body"], e["lower"].get("content-length")), ("PUT", "payload", "7"))
e = echo("REPORT", headers=[["Content-Type", "text/xml"]], body=b"<x/>")
check.eq("any method token", (e["method"], e["body"]), ("REPORT", "<x/>"))
meta = {"id": fid(), "url": A + "/echo", "method": "GET"}
kind, value = hub.result(hub.fetch(meta, page="http://app.localhost/index.html"))
check.eq("the page's origin is sent", json.loads(unframe(value)[1])["headers"].count(["origin", "http://app.localhost"]), 1)

bad = [
    ({"headers": [["X-A", "a\nb"]]}, "Invalid value for header x-a"),
    ({"headers": [["Bad Name", "x"]]}, "Invalid header name: Bad Name"),
    ({"method": "GE T"}, "Invalid method: GE T"),
    ({"url": "http://localhost:%d/echo" % peers.ports[0][1]}, "Blocked: http://localhost:%d/echo is outside the printer network" % peers.ports[0][1]),
    ({"url": "https://127.0.0.2/"}, "Blocked: https://127.0.0.2/ is outside the printer network"),
    ({"url": "http://[::1]/"}, "Blocked: http://[::1]/ is outside the printer network"),
    ({"url": "http://1.2.3.4.5/"}, "Invalid URL: "),
]
for change, expected in bad:
    meta = {"id": fid(), "url": A + "/echo", "method": "GET", **change}
    kind, value = hub.result(hub.fetch(meta))
    check.eq("refused: %s" % change, (kind, value[:len(expected)]), ("error", expected))
e = echo(headers=[["Cookie", "a\nb"]])
check.eq("a bad value under a dropped name is dropped, not refused", "cookie" in e.get("lower", {}), False)

# ---- frames ----
dup = b' {"id":"x","id":"y","url":"u","method":"GET"} '
frames = [
    (b"", "Malformed frame: no length prefix"),
    (b"\0\0\0\0", "Malformed frame: [json.exception.parse_error"),
    (b"\0\0\0\x0a" + b"123456789", "Malformed frame: metadata runs past the frame"),
    (frame({"url": A, "method": "GET"}), "Malformed frame: missing field `id`"),
    (len(dup).to_bytes(4, "big") + dup, "Malformed frame: duplicate key \"id\""),
]
for raw, expected in frames:
    kind, value = hub.result(hub.send("printer_fetch", raw=raw))
    check.eq("frame %r" % raw[:20], (kind, value[:len(expected)]), ("error", expected))
kind, value = hub.result(hub.send("printer_fetch", body={"a": 1}))
check.eq("a JSON body", (kind, value), ("error", "Expected raw bytes, got JSON"))
kind, value = hub.result(hub.send("printer_fetch", body=[0, 0, 0, 256]))
check.eq("a JSON array that is no bytes", (kind, value), ("error", "Expected raw bytes, got a non-byte JSON array"))
kind, value = hub.result(hub.send("printer_fetch", body=list(frame({"id": fid(), "url": A + "/status/204", "method": "GET"}))))
check.eq("a frame as a JSON array of bytes", (kind, unframe(value)[0]["status"]), ("ok", 204))

# ---- redirects ----
via = "%s,%s,%s" % (A, A2, B)
head, data, _ = get(A + "/hop/9?via=" + via)
check.eq("nine redirects between printers are followed", (head["status"], data, head["url"]), (200, b"arrived", A2 + "/hop/0?via=" + via))
kind, value = hub.result(hub.fetch({"id": fid(), "url": A + "/hop/10?via=" + via, "method": "GET"}))
check.true("the tenth redirect fails", kind == "error" and value.endswith(": too many redirects"), value)
target = "http://localhost:%d/echo" % peers.ports[0][1]
kind, value = hub.result(hub.fetch({"id": fid(), "url": A + "/to?url=" + target, "method": "GET"}))
check.true("a redirect to a host name is blocked", kind == "error" and value.endswith("Blocked: %s is outside the printer network" % target), value)
secret_headers = [["Authorization", "Bearer t"], ["X-Api-Key", "k"], ["X-Other", "o"]]
e = echo(url=A + "/to?url=" + A2 + "/echo", headers=secret_headers)
check.eq("credentials stay behind on another port",
         ("authorization" in e["lower"], "x-api-key" in e["lower"], e["lower"].get("x-other")), (False, False, "o"))
e = echo(url=A + "/to?url=" + B + "/echo", headers=secret_headers)
check.eq("and on another host", ("authorization" in e["lower"], "x-api-key" in e["lower"]), (False, False))
e = echo(url=A + "/to?url=/echo", headers=secret_headers)
check.eq("but follow on the same host and port", (e["lower"].get("authorization"), e["lower"].get("x-api-key")), ("Bearer t", "k"))
e = echo("POST", url=A + "/to?code=303&url=/echo", body=b"form", headers=[["Content-Type", "text/plain"]])
check.eq("303 turns a POST into a bodiless GET", (e["method"], e["body"], "content-type" in e["lower"]), ("GET", "", False))
e = echo("POST", url=A + "/to?code=307&url=/echo", body=b"form")
check.eq("307 keeps the method and body", (e["method"], e["body"]), ("POST", "form"))

# ---- framing: two different declared lengths are no reply ----
get(B + "/port")  # a pooled connection for the next request to come on
kind, value = hub.result(hub.fetch({"id": fid(), "url": B + "/lengths?cl=5;11", "method": "GET"}))
check.true("Content-Length 5 and 11 fail the fetch",
           kind == "error" and value.endswith(": invalid reply framing: Content-Length 5 and 11 differ"), value)
refused_on = [a for a in peers.control("arrivals") if a.startswith("lengths:")][-1]
later = [int(get(B + "/port")[1]) for _ in range(3)]
check.eq("the connection of that reply is not used again", [p for p in later if "lengths:%d" % p == refused_on], [])
for cl in ("11;11", "11, 11"):
    head, data, _ = get(B + "/lengths?cl=" + cl)
    check.eq("the same length repeated (%s) stays accepted" % cl, (head["status"], head["done"], data),
             (200, True, b"hello world"))

# ---- connection failure ----
s = socket.socket()
s.bind(("127.0.0.2", 0))
closed_port = s.getsockname()[1]
s.close()
kind, value = hub.result(hub.fetch({"id": fid(), "url": "http://127.0.0.2:%d/" % closed_port, "method": "GET"}))
check.true("a refused connection", kind == "error" and value.startswith("error sending request for url (http://127.0.0.2:%d/): " % closed_port), value)

# ---- host slots: seven requests to one host on two ports ----
ids = []
for i in range(7):
    origin = S1 if i % 2 == 0 else S2
    ids.append(hub.fetch({"id": "slot%d" % i, "url": origin + "/gate/s%d" % i, "method": "GET"}))
    time.sleep(0.05)  # arrival order
arrivals = peers.wait_for(lambda a: len([x for x in a if x.startswith("s")]) >= 6, "arrivals")
time.sleep(0.5)
arrived = [x for x in peers.control("arrivals") if x.startswith("s")]
check.eq("six are sent, the seventh waits", sorted(arrived), ["s0", "s1", "s2", "s3", "s4", "s5"])
kind, value = hub.result(hub.send("printer_fetch_read", {"id": "slot6"}))
check.eq("a read of a fetch still waiting is aborted", (kind, value), ("error", "Request aborted"))
peers.control("release/s0")
check.eq("the first answers", hub.result(ids[0])[0], "ok")
check.eq("the seventh is sent once the first head arrived", "s6" in peers.wait_for(lambda a: "s6" in a, "arrivals"), True)
for i in range(1, 7):
    peers.control("release/s%d" % i)
results = [hub.result(r)[0] for r in ids[1:]]
check.eq("the others and the one whose read was refused answer", results, ["ok"] * 6)

# ---- cancel while waiting for a slot: the queue loses that waiter ----
gates = [hub.fetch({"id": "c%d" % i, "url": C + "/gate/c%d" % i, "method": "GET"}) for i in range(6)]
peers.wait_for(lambda a: len([x for x in a if x.startswith("c")]) >= 6, "arrivals")
w1 = hub.fetch({"id": "w1", "url": C + "/gate/w1", "method": "GET"})
time.sleep(0.1)
w2 = hub.fetch({"id": "w2", "url": C + "/gate/w2", "method": "GET"})
time.sleep(0.2)
hub.call("printer_fetch_cancel", {"id": "w1"})
check.eq("a fetch cancelled in the slot queue is aborted", hub.result(w1), ("error", "Request aborted"))
peers.control("release/c0")
peers.wait_for(lambda a: "w2" in a, "arrivals")
check.eq("the next waiter got the slot", "w1" in peers.control("arrivals"), False)
for key in ["c1", "c2", "c3", "c4", "c5", "w2"]:
    peers.control("release/" + key)
for r in gates + [w2]:
    hub.result(r)

# ---- registry ----
check.eq("cancel of an unknown id", hub.result(hub.send("printer_fetch_cancel", {"id": "early"})), ("ok", None))
kind, value = hub.result(hub.fetch({"id": "early", "url": A + "/status/204", "method": "GET"}))
check.eq("a fetch of a cancelled id is aborted", (kind, value), ("error", "Request aborted"))
check.eq("the id is usable again", hub.result(hub.fetch({"id": "early", "url": A + "/status/204", "method": "GET"}))[0], "ok")
kind, value = hub.result(hub.fetch({"id": "s", "url": A + "/len/5000000", "method": "GET"}))
check.eq("a streamed reply", (kind, unframe(value)[0]["done"]), ("ok", False))
kind, value = hub.result(hub.fetch({"id": "s", "url": A + "/status/204", "method": "GET"}))
check.eq("an id that is streaming", (kind, value), ("error", "Request s is already in flight"))
kind, value = hub.result(hub.send("printer_fetch_read", {"id": "s"}))
check.eq("a read", (kind, value[-1] if kind == "ok" else value), ("ok", 0))
hub.call("printer_fetch_cancel", {"id": "s"})
check.eq("a read after cancel", hub.result(hub.send("printer_fetch_read", {"id": "s"})), ("error", "Request aborted"))
head, data, pieces = get(A + "/len/300000")
kind, value = hub.result(hub.send("printer_fetch_read", {"id": "f%d" % n}))
check.eq("a read after the end", (kind, value), ("error", "Request aborted"))
slow = hub.fetch({"id": "gated", "url": A + "/gate/g1", "method": "GET"})
peers.wait_for(lambda a: "g1" in a, "arrivals")
hub.call("printer_fetch_cancel", {"id": "gated"})
check.eq("cancel while the request is out", hub.result(slow), ("error", "Request aborted"))
peers.control("release/g1")
check.eq("the id is free after the cancel", hub.result(hub.fetch({"id": "gated", "url": A + "/status/204", "method": "GET"}))[0], "ok")

hub.close()
peers.close()
check.finish()
