#!/usr/bin/python3
"""The reference path for the tunnel benchmark: a local TCP port bridged to a WebSocket with
websockify's own WebSocket client, one WebSocket per connection, each read sent as one message.

    ws_bridge.py LISTEN_PORT WS_URI TOKEN_FILE     (prints "ready" once listening)
"""
import socket
import sys
import threading

import os

from websockify.websocket import WebSocket, WebSocketWantReadError, WebSocketWantWriteError


class BearerWebSocket(WebSocket):
    """websockify's client, with an Authorization header after its own handshake headers."""

    def __init__(self, token):
        super().__init__()
        self.token = token

    def _queue_str(self, string):
        super()._queue_str(string)
        if string.startswith("Sec-WebSocket-Version"):
            super()._queue_str("Authorization: Bearer %s\r\n" % self.token)

    def _sendmsg(self, opcode, msg):
        # The packaged client builds its mask from ints and fails on the first frame it sends.
        return self._send(self._encode_hybi(opcode, msg, os.urandom(4)))

    def send_all(self, data):
        """sendmsg on a blocking socket: a short write leaves the rest queued for _flush."""
        try:
            self.sendmsg(data)
        except WebSocketWantWriteError:
            while True:
                try:
                    self._flush()
                    return
                except WebSocketWantWriteError:
                    continue


def to_ws(client, ws):
    try:
        while True:
            data = client.recv(16384)
            if not data:
                break
            ws.send_all(data)
    except OSError:
        pass
    try:
        ws.shutdown(socket.SHUT_WR)
    except Exception:
        pass


def to_client(client, ws):
    try:
        while True:
            try:
                data = ws.recvmsg()
            except WebSocketWantReadError:
                continue
            if data is None:
                break
            client.sendall(data)
    except OSError:
        pass
    try:
        client.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def serve(client, uri, token):
    ws = BearerWebSocket(token)
    try:
        ws.connect(uri)
    except Exception:
        client.close()
        return
    up = threading.Thread(target=to_ws, args=(client, ws), daemon=True)
    up.start()
    to_client(client, ws)
    up.join()
    client.close()


def main():
    port, uri, token_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    with open(token_file) as f:
        token = f.read().strip()
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(8)
    print("ready", flush=True)
    while True:
        client, _ = server.accept()
        threading.Thread(target=serve, args=(client, uri, token), daemon=True).start()


if __name__ == "__main__":
    main()
