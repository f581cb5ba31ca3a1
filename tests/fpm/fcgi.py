#!/usr/bin/env python3
"""One FastCGI request to a PHP-FPM socket; prints the response as FPM sent it
(headers, a blank line, the body), then whatever the worker wrote on stderr.

    fcgi.py SOCKET SCRIPT_FILENAME
"""
import socket
import struct
import sys


def record(kind, content, request_id=1):
    return struct.pack("!BBHHBx", 1, kind, request_id, len(content), 0) + content


def pair(name, value):
    def size(n):
        return struct.pack("!B", n) if n < 128 else struct.pack("!I", n | 0x80000000)
    return size(len(name)) + size(len(value)) + name + value


def main():
    sock_path, script = sys.argv[1], sys.argv[2]
    params = {
        "SCRIPT_FILENAME": script, "SCRIPT_NAME": "/" + script.rsplit("/", 1)[-1],
        "REQUEST_METHOD": "GET", "SERVER_PROTOCOL": "HTTP/1.1", "GATEWAY_INTERFACE": "CGI/1.1",
        "REQUEST_URI": "/", "QUERY_STRING": "", "SERVER_NAME": "localhost", "SERVER_PORT": "80",
        "REMOTE_ADDR": "127.0.0.1",
    }
    body = b"".join(pair(k.encode(), v.encode()) for k, v in params.items())
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sock_path)
    s.sendall(record(1, struct.pack("!HB5x", 1, 0)) + record(4, body) + record(4, b"") + record(5, b""))
    out, err, buf = b"", b"", b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        buf += chunk
        while len(buf) >= 8:
            _, kind, _, length, padding = struct.unpack("!BBHHB", buf[:7])
            if len(buf) < 8 + length + padding:
                break
            content, buf = buf[8:8 + length], buf[8 + length + padding:]
            if kind == 6:
                out += content
            elif kind == 7:
                err += content
            elif kind == 3:
                sys.stdout.write(out.decode("utf-8", "replace") + err.decode("utf-8", "replace"))
                return 0
    sys.stdout.write(out.decode("utf-8", "replace") + err.decode("utf-8", "replace"))
    return 1


if __name__ == "__main__":
    sys.exit(main())
