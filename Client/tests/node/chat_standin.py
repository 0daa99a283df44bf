"""A stand-in of a chat-completion endpoint for the client's node tests, on a loopback port of the
system's choice: each request is appended to FOLDER/requests.jsonl (method, path, headers, body),
then answered as FOLDER/mode says at that moment:

  json       200 with a JSON reply          notjson   200 with a page that is no JSON
  status500  500 with a JSON error          redirect  302 to another path
  close      the connection closed, nothing answered
  hang       nothing answered, the connection kept open

Usage: chat_standin.py FOLDER [CERTIFICATE KEY]   (with a certificate and key it speaks TLS)
The port goes to FOLDER/port once the server listens.
"""
import http.server
import json
import os
import ssl
import sys
import time

FOLDER = sys.argv[1]

REPLY = {"id": "chatcmpl-standin", "object": "chat.completion",
         "choices": [{"index": 0, "message": {"role": "assistant", "content": "Two tables."}}]}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.serve()

    def do_GET(self):
        self.serve()

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8") if length else ""
        with open(os.path.join(FOLDER, "requests.jsonl"), "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "headers": dict(self.headers.items()), "body": body}) + "\n")
        with open(os.path.join(FOLDER, "mode"), encoding="utf-8") as f:
            mode = f.read().strip()
        if mode == "hang":
            time.sleep(60)
            return
        if mode == "close":
            self.close_connection = True
            return
        answers = {
            "json": (200, "application/json", json.dumps(REPLY)),
            "notjson": (200, "text/html", "<html>busy</html>"),
            "status500": (500, "application/json", json.dumps({"error": {"message": "overloaded"}})),
            "redirect": (302, "text/plain", ""),
        }
        status, kind, text = answers[mode]
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        if mode == "redirect":
            self.send_header("Location", "/elsewhere")
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(os.path.join(FOLDER, "port.tmp"), "w", encoding="utf-8") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(FOLDER, "port.tmp"), os.path.join(FOLDER, "port"))
server.serve_forever()
