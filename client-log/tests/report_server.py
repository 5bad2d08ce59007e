#!/usr/bin/env python3
"""A crash-report endpoint on loopback for tests.

Prints its port on the first line of standard output. Each POST is recorded as OUT/<n>.body with
its request line and content type in OUT/<n>.meta. With --hang the request is recorded as
OUT/<n>.seen and never answered, as a server that stalls mid-upload.
"""
import argparse
import http.server
import itertools
import os
import sys
import threading

counter = itertools.count(1)
lock = threading.Lock()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--hang", action="store_true")
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("content-length", "0"))
            body = self.rfile.read(length)
            with lock:
                n = next(counter)
            base = os.path.join(args.dir, str(n))
            if args.hang:
                open(base + ".seen", "wb").close()
                threading.Event().wait()
                return
            with open(base + ".tmp", "wb") as f:
                f.write(body)
            with open(base + ".meta", "w") as f:
                f.write(self.path + "\n" + self.headers.get("content-type", "") + "\n")
            os.rename(base + ".tmp", base + ".body")
            self.send_response(204)
            self.end_headers()

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
