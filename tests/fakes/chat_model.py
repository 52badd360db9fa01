#!/usr/bin/env python3
# A chat completions endpoint on loopback for the scripted checks and figures: every POST gets the
# same whole (not streamed) answer. The port it listens on is written to PORT_FILE.
#   chat_model.py PORT_FILE [--content TEXT] [--no-usage]
import argparse
import http.server
import json

parser = argparse.ArgumentParser()
parser.add_argument("port_file")
parser.add_argument("--content", default="你好")
parser.add_argument("--no-usage", action="store_true")
args = parser.parse_args()

answer = {"choices": [{"message": {"content": args.content}}], "model": "m1"}
if not args.no_usage:
    answer["usage"] = {"prompt_tokens": 7, "completion_tokens": 2}
body = json.dumps(answer).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(args.port_file, "w") as f:
    f.write(str(server.server_port))
server.serve_forever()
