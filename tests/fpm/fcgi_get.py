#!/usr/bin/env python3
"""One FastCGI GET to a PHP-FPM socket, as a web server would send it.

    fcgi_get.py SOCKET DOCUMENT_ROOT URI [STDERR_FILE]

Prints the response's status (200 unless the script set another) and then
its body on stdout; exit status 1 if the socket does not answer. With
STDERR_FILE, what FPM sent as the request's standard error (what a web
server writes to its error log) is appended to that file.
"""
import socket
import struct
import sys

BEGIN, END, PARAMS, STDIN, STDOUT, STDERR = 1, 3, 4, 5, 6, 7


def record(kind, body=b""):
    return struct.pack("!BBHHBx", 1, kind, 1, len(body), 0) + body


def pair(name, value):
    n, v = name.encode(), value.encode()
    size = lambda b: struct.pack("!B", len(b)) if len(b) < 128 else struct.pack("!I", len(b) | 0x80000000)
    return size(n) + size(v) + n + v


def main():
    sock_path, root, uri = sys.argv[1:4]
    err_file = sys.argv[4] if len(sys.argv) > 4 else None
    params = {
        "GATEWAY_INTERFACE": "CGI/1.1",
        "SERVER_PROTOCOL": "HTTP/1.1",
        "REQUEST_METHOD": "GET",
        "REQUEST_URI": uri,
        "SCRIPT_NAME": uri,
        "SCRIPT_FILENAME": root + uri,
        "DOCUMENT_ROOT": root,
        "QUERY_STRING": "",
        "SERVER_NAME": "127.0.0.1",
        "SERVER_PORT": "80",
        "REMOTE_ADDR": "127.0.0.1",
    }
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    try:
        s.connect(sock_path)
    except OSError as e:
        print(f"no answer: {e}", file=sys.stderr)
        return 1
    body = b"".join(pair(k, v) for k, v in params.items())
    s.sendall(record(BEGIN, struct.pack("!HB5x", 1, 0)) + record(PARAMS, body) + record(PARAMS) + record(STDIN))
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    out = err = b""
    i = 0
    while i + 8 <= len(data):
        _, kind, _, length, padding = struct.unpack("!BBHHB", data[i:i + 7])
        content = data[i + 8:i + 8 + length]
        i += 8 + length + padding
        if kind == STDOUT:
            out += content
        elif kind == STDERR:
            err += content
        elif kind == END:
            break
    if err_file:
        with open(err_file, "ab") as f:
            f.write(err + (b"\n" if err and not err.endswith(b"\n") else b""))
    head, _, body = out.partition(b"\r\n\r\n")
    status = "200"
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"status:"):
            status = line.split()[1].decode()
    sys.stdout.write(status + "\n" + body.decode(errors="replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
