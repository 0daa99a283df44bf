#!/usr/bin/env python3
"""A DevTools client for the debugger tests, on the standard library alone: discovery over HTTP,
then the DevTools protocol over a WebSocket (RFC 6455 client side: masked frames, fragments,
pings answered). Each scenario drives a real debugging session and exits 0 when everything it
saw was right; a failure prints why on stderr and exits 1.

    devtools_client.py <scenario> <port>
"""

import base64
import hashlib
import json
import os
import socket
import struct
import sys
import time
import urllib.request

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Closed(Exception):
    """The server closed the WebSocket."""

    def __init__(self, code, reason):
        super().__init__("closed with %s %r" % (code, reason))
        self.code = code


class WebSocket:
    def __init__(self, url, timeout=10):
        assert url.startswith("ws://"), url
        hostport, _, path = url[len("ws://"):].partition("/")
        host, _, port = hostport.rpartition(":")
        self.sock = socket.create_connection((host.strip("[]"), int(port)), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        request = ("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n") % (path, hostport, key)
        self.sock.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise AssertionError("no handshake answer, got %r" % head)
            head += chunk
        lines = head.decode().split("\r\n")
        assert lines[0] == "HTTP/1.1 101 Switching Protocols", lines[0]
        accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        assert "Sec-WebSocket-Accept: " + accept in lines, lines
        self.events = []
        self.responses = {}

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Closed(1006, "connection ended")
            data += chunk
        return data

    def send_frame(self, opcode, payload, fin=True):
        mask = os.urandom(4)
        first = (0x80 if fin else 0) | opcode
        n = len(payload)
        if n <= 125:
            head = struct.pack("!BB", first, 0x80 | n)
        elif n <= 0xFFFF:
            head = struct.pack("!BBH", first, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", first, 0x80 | 127, n)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + body)

    def send_text(self, text, pieces=1):
        """Sends a text message, in several fragments when pieces > 1 (a ping between them)."""
        data = text.encode()
        if pieces <= 1:
            return self.send_frame(0x1, data)
        size = max(1, len(data) // pieces)
        parts = [data[i:i + size] for i in range(0, len(data), size)]
        for i, part in enumerate(parts):
            self.send_frame(0x1 if i == 0 else 0x0, part, fin=i == len(parts) - 1)
            if i == 0:
                self.send_frame(0x9, b"between")

    def recv_frame(self):
        first, second = self._read(2)
        assert not second & 0x80, "a server frame is masked"
        n = second & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._read(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._read(8))[0]
        return first & 0x80 != 0, first & 0x0F, self._read(n)

    def recv_message(self):
        """The next whole text message; pings are answered, pongs skipped, a close raises."""
        parts = b""
        while True:
            fin, opcode, payload = self.recv_frame()
            if opcode == 0x9:
                self.send_frame(0xA, payload)
                continue
            if opcode == 0xA:
                continue
            if opcode == 0x8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
                raise Closed(code, payload[2:].decode(errors="replace"))
            parts += payload
            if fin:
                return json.loads(parts.decode())

    def _pump(self, deadline):
        self.sock.settimeout(max(0.05, deadline - time.time()))
        message = self.recv_message()
        if "id" in message:
            self.responses[message["id"]] = message
        else:
            self.events.append(message)

    def call(self, ident, method, params=None, timeout=10, pieces=1):
        request = {"id": ident, "method": method}
        if params is not None:
            request["params"] = params
        self.send_text(json.dumps(request), pieces)
        deadline = time.time() + timeout
        while ident not in self.responses:
            if time.time() > deadline:
                raise AssertionError("no answer to %s" % method)
            self._pump(deadline)
        answer = self.responses.pop(ident)
        assert "error" not in answer, answer
        return answer["result"]

    def wait_event(self, method, timeout=10):
        deadline = time.time() + timeout
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method:
                    return self.events.pop(i)
            if time.time() > deadline:
                raise AssertionError("no %s event" % method)
            self._pump(deadline)

    def evaluate(self, ident, expression):
        return self.call(ident, "Runtime.evaluate", {"expression": expression})["result"]

    def close(self, code=1000):
        self.send_frame(0x8, struct.pack("!H", code) + b"bye")
        try:
            while True:
                self.recv_message()
        except Closed as closed:
            assert closed.code == code, closed.code
        self.sock.close()


def target_url(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=10) as answer:
        targets = json.loads(answer.read().decode())
    assert len(targets) == 1 and targets[0]["type"] == "node", targets
    url = targets[0]["webSocketDebuggerUrl"]
    assert url == "ws://127.0.0.1:%d/%s" % (port, targets[0]["id"]), url
    return url


def pause_and_resume(port):
    """Evaluation, a pause at a debugger statement, evaluation while paused, resume."""
    ws = WebSocket(target_url(port))
    assert ws.evaluate(1, "1+1") == {"type": "number", "value": 2, "description": "2"}
    ws.call(2, "Debugger.enable", pieces=3)
    ws.evaluate(3, "setTimeout(() => { let here = 'paused'; debugger; globalThis.after = here + ' then resumed'; }, 0)")
    paused = ws.wait_event("Debugger.paused")
    frame = paused["params"]["callFrames"][0]["callFrameId"]
    value = ws.call(4, "Debugger.evaluateOnCallFrame", {"callFrameId": frame, "expression": "here"})["result"]
    assert value["value"] == "paused", value
    ws.call(5, "Debugger.resume")
    ws.wait_event("Debugger.resumed")
    deadline = time.time() + 10
    while ws.evaluate(6, "globalThis.after")["type"] == "undefined":
        assert time.time() < deadline, "the script did not run on"
        time.sleep(0.05)
    ws.close()


def two_clients(port):
    """Two sessions at once, each with its own answers."""
    url = target_url(port)
    first, second = WebSocket(url), WebSocket(url)
    first.send_text(json.dumps({"id": 1, "method": "Runtime.evaluate", "params": {"expression": "'first'"}}))
    second.send_text(json.dumps({"id": 1, "method": "Runtime.evaluate", "params": {"expression": "'second'"}}))
    assert first.call(2, "Runtime.evaluate", {"expression": "'first again'"})["result"]["value"] == "first again"
    assert second.call(2, "Runtime.evaluate", {"expression": "'second again'"})["result"]["value"] == "second again"
    assert first.responses.pop(1)["result"]["result"]["value"] == "first"
    assert second.responses.pop(1)["result"]["result"]["value"] == "second"
    assert not first.responses and not second.responses
    first.close()
    # The other session goes on alone.
    assert second.evaluate(3, "40+2")["value"] == 42
    second.close()


def leave_while_paused(port):
    """A client that goes away while the script is paused: the script runs on."""
    url = target_url(port)
    other = WebSocket(url)
    ws = WebSocket(url)
    ws.call(1, "Debugger.enable")
    ws.evaluate(2, "setTimeout(() => { debugger; globalThis.after = 'ran on'; }, 0)")
    ws.wait_event("Debugger.paused")
    other.close()  # one of two sessions: no notice, the pause stays
    ws.sock.close()  # gone without a closing handshake


def connect_late(port):
    """Connects after a while (the host waits for it), evaluates and leaves."""
    time.sleep(0.5)
    ws = WebSocket(target_url(port))
    assert ws.evaluate(1, "'attached'")["value"] == "attached"
    ws.close()


SCENARIOS = {
    "pause-and-resume": pause_and_resume,
    "two-clients": two_clients,
    "leave-while-paused": leave_while_paused,
    "connect-late": connect_late,
}

if __name__ == "__main__":
    try:
        SCENARIOS[sys.argv[1]](int(sys.argv[2]))
    except Exception as error:  # noqa: BLE001 - every failure is the test's answer
        print("devtools client: %s: %r" % (sys.argv[1], error), file=sys.stderr)
        sys.exit(1)
    print("ok")
