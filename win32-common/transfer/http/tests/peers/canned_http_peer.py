#!/usr/bin/env python3
"""A canned HTTP peer for the client's tests.

It accepts one connection after another, records the raw bytes of each request (head and the body
its Content-Length announces) as request-<n>.bin in the record folder, then answers with the bytes
of a reply file: the n-th request gets the n-th --reply, the last one is repeated. With --tls it
speaks TLS with the given certificate and key. With --stall it never answers.
Connections that close without sending anything (port probes) are not counted.
"""
import argparse
import os
import socket
import ssl
import sys
import time

# How long the peer waits for a client's request: a guard against hanging only.
GUARD_S = 300

def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return data
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        body += piece
    return head + b"\r\n\r\n" + body


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True, help="0 picks a free port")
    parser.add_argument("--record-dir", required=True)
    parser.add_argument("--reply", action="append", default=[])
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--stall", action="store_true")
    args = parser.parse_args()

    context = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.bind, args.port))
    listener.listen(16)
    # The port it listens on (--port 0 picks one), for the test that started it: a port probe alone
    # could reach another program that listens there.
    ready = os.path.join(args.record_dir, "listening")
    with open(ready + ".tmp", "w") as handle:
        handle.write(str(listener.getsockname()[1]))
    os.replace(ready + ".tmp", ready)
    count = 0
    while True:
        conn, _ = listener.accept()
        try:
            conn.settimeout(GUARD_S)
            if context:
                conn = context.wrap_socket(conn, server_side=True)
            request = read_request(conn)
            if not request:
                continue
            count += 1
            with open(os.path.join(args.record_dir, "request-%d.bin" % count), "wb") as f:
                f.write(request)
            if args.stall:
                time.sleep(60)
                continue
            reply = args.reply[min(count, len(args.reply)) - 1] if args.reply else None
            if reply:
                with open(reply, "rb") as f:
                    conn.sendall(f.read())
            try:
                conn.shutdown(socket.SHUT_WR)
                conn.settimeout(2)
                while conn.recv(65536):
                    pass
            except OSError:
                pass
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass


if __name__ == "__main__":
    sys.exit(main())
