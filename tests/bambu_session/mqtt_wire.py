"""The few MQTT 3.1.1 packets the test peers need, over any socket-like object."""

import struct


def _length(n):
    out = bytearray()
    while True:
        byte = n % 128
        n //= 128
        if n:
            byte |= 0x80
        out.append(byte)
        if not n:
            return bytes(out)


def _text(s):
    data = s.encode() if isinstance(s, str) else s
    return struct.pack(">H", len(data)) + data


def packet(first, body=b""):
    return bytes([first]) + _length(len(body)) + body


def read_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("peer closed")
        data += chunk
    return bytes(data)


def read_packet(sock):
    """(first byte, body) of the next packet; EOFError when the peer has gone."""
    first = read_exact(sock, 1)[0]
    length, shift = 0, 0
    while True:
        byte = read_exact(sock, 1)[0]
        length |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    return first, read_exact(sock, length)


def connect(client_id, user, password, keep_alive=60):
    body = _text("MQTT") + bytes([4, 0xC2]) + struct.pack(">H", keep_alive)
    body += _text(client_id) + _text(user) + _text(password)
    return packet(0x10, body)


def connack(code=0):
    return packet(0x20, bytes([0, code]))


def subscribe(packet_id, topic):
    return packet(0x82, struct.pack(">H", packet_id) + _text(topic) + b"\x00")


def suback(packet_id, *codes):
    return packet(0x90, struct.pack(">H", packet_id) + bytes(codes))


def publish(topic, payload):
    data = payload.encode() if isinstance(payload, str) else payload
    return packet(0x30, _text(topic) + data)


def parse_publish(first, body):
    """(topic, payload) of a QoS 0 PUBLISH body."""
    (n,) = struct.unpack(">H", body[:2])
    return body[2 : 2 + n].decode(), body[2 + n :]


PINGREQ = 0xC0
PINGRESP = packet(0xD0)
