#!/usr/bin/env python3
# A chat completions endpoint over TLS on loopback, and optionally an https proxy in front of it,
# for the checks of the certificate authorities a user names in the environment. A POST whose body
# asks for "stream": true gets an event stream ending in [DONE]; any other gets a whole answer.
# The proxy speaks TLS itself (with its own certificate) and tunnels CONNECT to 127.0.0.1 only.
# The ports are written to PORT_FILE as "SERVER_PORT PROXY_PORT" (0 without a proxy).
#   tls_chat_model.py PORT_FILE CERT KEY [--proxy-cert CERT --proxy-key KEY] [--content TEXT]
import argparse
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import threading

parser = argparse.ArgumentParser()
parser.add_argument("port_file")
parser.add_argument("cert")
parser.add_argument("key")
parser.add_argument("--proxy-cert")
parser.add_argument("--proxy-key")
parser.add_argument("--content", default="你好")
args = parser.parse_args()


def sse(obj):
    return ("data: " + json.dumps(obj, ensure_ascii=False) + "\n\n").encode()


class Model(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        try:
            streamed = bool(json.loads(raw or b"{}").get("stream"))
        except ValueError:
            streamed = False
        if streamed:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            half = len(args.content) // 2
            for piece in (args.content[:half], args.content[half:]):
                self.wfile.write(sse({"choices": [{"index": 0, "delta": {"content": piece}}]}))
            self.wfile.write(sse({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}))
            self.wfile.write(sse({"choices": [], "usage": {"prompt_tokens": 7, "completion_tokens": 2}}))
            self.wfile.write(b"data: [DONE]\n\n")
            self.close_connection = True
            return
        body = json.dumps({"choices": [{"message": {"content": args.content}, "finish_reason": "stop"}],
                           "model": "m1", "usage": {"prompt_tokens": 7, "completion_tokens": 2}},
                          ensure_ascii=False).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


class TlsServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, handler, cert, key):
        super().__init__(("127.0.0.1", 0), handler)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)

    def server_bind(self):
        # The plain bind: HTTPServer's own asks a name server for the host's name.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread: a client that refuses the certificate
        # only ends its own connection.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            request.close()
            return
        self.RequestHandlerClass(tls, client_address, self)

    def handle_error(self, request, client_address):
        pass


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        if host not in ("127.0.0.1", "localhost") or not port.isdigit():
            self.send_error(403)
            return
        try:
            upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=5)
        except OSError:
            self.send_error(502)
            return
        self.send_response(200, "Connection Established")
        self.end_headers()
        self.wfile.flush()
        client = self.connection
        try:
            while True:
                # Bytes the TLS layer already holds are not seen by select.
                ready = [client] if client.pending() else select.select([client, upstream], [], [], 10)[0]
                if not ready:
                    break
                for side in ready:
                    other = upstream if side is client else client
                    data = side.recv(65536)
                    if not data:
                        return
                    other.sendall(data)
        except (OSError, ssl.SSLError):
            pass
        finally:
            upstream.close()
            self.close_connection = True

    def log_message(self, *_):
        pass


model = TlsServer(Model, args.cert, args.key)
threading.Thread(target=model.serve_forever, daemon=True).start()
proxy_port = 0
if args.proxy_cert:
    proxy = TlsServer(Proxy, args.proxy_cert, args.proxy_key)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    proxy_port = proxy.server_port
with open(args.port_file + ".tmp", "w") as f:
    f.write(f"{model.server_port} {proxy_port}\n")
os.replace(args.port_file + ".tmp", args.port_file)
threading.Event().wait()
