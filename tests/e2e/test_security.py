"""What a client can claim and reach: PROXY headers only from trusted peers, no way into the proxy
host's own or private networks from an authenticated port (literals, spellings, names that resolve
there), no passwords in the log, and one HTTP request per proxy connection."""
import base64
import socket
import struct
import time
import subprocess
import threading

import pytest

from conftest import free_port, wait_for
from test_haproxy import haproxy, v1, v2  # noqa: F401  (fixture)

USERS = "[auth0]\ntype = local\nuser1 = alice:Sekr3t-right\n"


def config(port, quoxel_keys="", auth=0, forward="none", udp=0):
    return f"""[kni]
thread_num = 2
[quoxel]
ros_id = 1
src_timeout = 3000
dst_timeout = 3000
{quoxel_keys}
{USERS}
[port0]
addr = 127.0.0.1
port_start = {port}
port_end = {port}
allow_udp = {udp}
listen_protocol = auto
auth = {auth}
forward = {forward}
"""


def start(quoxel, **kw):
    port = free_port()
    srv = quoxel(config(port, **kw))
    assert srv.wait_listen(port)
    srv.port = port
    return srv


def dial(port, source="127.0.0.1", timeout=10):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_all(s):
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            return data
        if not chunk:
            return data
        data += chunk


def s5_connect(port, host, dport, user="alice", password="Sekr3t-right"):
    """A SOCKS5 CONNECT by name (atyp 3): the reply code, or None when refused before it."""
    s = dial(port)
    s.sendall(b"\x05\x01\x02")
    if s.recv(2) != b"\x05\x02":
        return None
    s.sendall(bytes([1, len(user)]) + user.encode() + bytes([len(password)]) + password.encode())
    if s.recv(2) != b"\x01\x00":
        return None
    name = host.encode()
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", dport))
    reply = s.recv(10)
    s.close()
    return reply[1] if len(reply) > 1 else None


def http_ask(port, request, user="alice", password="Sekr3t-right", timeout=10):
    cred = base64.b64encode(f"{user}:{password}".encode())
    line, rest = request.split(b"\r\n", 1)
    s = dial(port, timeout=timeout)
    s.sendall(line + b"\r\nProxy-Authorization: Basic " + cred + b"\r\n" + rest)
    return read_all(s)


class Listener:
    """A TCP listener on every address of the namespace that counts the connections it takes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("0.0.0.0", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
            conn.close()


@pytest.fixture
def local_nets(dnsmasq):
    """Link-local and private addresses on lo, names resolving into each network, a listener."""
    for addr in ("169.254.7.7/32", "10.77.0.1/32"):
        subprocess.run(["ip", "addr", "replace", addr, "dev", "lo"], check=True)
    dnsmasq({"loop.test": "127.0.0.5", "meta.test": "169.254.7.7", "lan.test": "10.77.0.1"})
    listener = Listener()
    yield listener
    listener.sock.close()


BLOCKED_S5 = [
    # literals in their spellings: all one canonical address
    "127.0.0.1", "127.000.000.001", "127.1", "127.0.0.1.", "::ffff:127.0.0.1", "0.0.0.0",
    "169.254.7.7", "2130706433",
    # names resolving into the host's own networks, and to a private address
    "loop.test", "meta.test", "lan.test",
]


def test_local_networks_are_refused_without_a_connect(quoxel, local_nets):
    srv = start(quoxel, quoxel_keys="allow_local_ip = 0", udp=1)
    p = local_nets.port
    for host in BLOCKED_S5:
        assert s5_connect(srv.port, host, p) == 4, host
    for request, host in ((b"GET http://127.1:%d/ HTTP/1.1\r\n\r\n", "127.1"),
                          (b"GET http://meta.test:%d/ HTTP/1.1\r\n\r\n", "meta.test"),
                          (b"CONNECT loop.test:%d HTTP/1.1\r\n\r\n", "loop.test"),
                          (b"CONNECT lan.test:%d HTTP/1.1\r\n\r\n", "lan.test")):
        answer = http_ask(srv.port, request % p)
        assert answer == (b"HTTP/1.1 645 Proxy Authentication In Black List\r\nProxy-Agent: "
                          b"quoxel-kni/3.1.3\r\nContent-Length: 15\r\nProxy-Connection: close"
                          b"\r\n\r\nErrorCode:645\r\n"), host
    assert udp_to(srv.port, "loop.test", p) is None
    assert srv.wait_output("code[645] msg[s5 udp dst resolved to a blocked address]")
    for msg in ("s5 tcp dst acl block", "s5 tcp dst resolved to a blocked address",
                "http dst acl block", "http dst resolved to a blocked address"):
        assert f"code[645] msg[{msg}]" in srv.output(), msg
    assert local_nets.accepted == 0


def udp_to(port, host, dport):
    """One datagram through a UDP association to host:dport; the answer, or None."""
    s = dial(port)
    s.sendall(b"\x05\x01\x02")
    s.recv(2)
    s.sendall(b"\x01\x05alice\x0cSekr3t-right")
    s.recv(2)
    s.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    reply = s.recv(10)
    relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(1)
    name = host.encode()
    u.sendto(b"\x00\x00\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", dport) + b"x",
             relay)
    try:
        return u.recv(100)
    except socket.timeout:
        return None


def test_allow_local_ip_lifts_only_the_local_block(quoxel, local_nets, tmp_path):
    black = tmp_path / "black.txt"
    black.write_text("meta.test\n")
    srv = start(quoxel, quoxel_keys=f"allow_local_ip = 1\nblack_list_file = {black}")
    p = local_nets.port
    for host, rep in (("127.0.0.1", 0), ("loop.test", 0), ("::ffff:127.0.0.1", 0),
                      ("meta.test", 4),  # the black list still applies
                      ("lan.test", 4)):  # private addresses keep their own key
        assert s5_connect(srv.port, host, p) == rep, host
    assert local_nets.accepted == 3


def test_open_ports_and_upstreams(quoxel, local_nets, origin):
    """Ports without authentication reach everything; through an upstream only literals are
    checked, since the target is the upstream's to resolve."""
    srv = start(quoxel, quoxel_keys="allow_local_ip = 0", auth=-1)
    assert s5_connect(srv.port, "loop.test", local_nets.port) == 0
    assert local_nets.accepted == 1
    asked = []

    def upstream(conn):
        conn.recv(3)
        conn.sendall(b"\x05\x00")
        req = conn.recv(300)
        asked.append(req[5:5 + req[4]])
        conn.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
    up = origin(upstream)
    srv = start(quoxel, quoxel_keys="allow_local_ip = 0",
                forward=f"socks5://127.0.0.1:{up.port}")
    assert s5_connect(srv.port, "127.0.0.1", 80) == 4
    assert s5_connect(srv.port, "loop.test", 80) not in (0, None)
    assert asked == [b"loop.test"]


def test_proxy_headers_only_from_listed_peers(quoxel):
    srv = start(quoxel, quoxel_keys="proxy_protocol_from = 127.0.0.2", auth=-1)
    closed = free_port()
    request = b"GET http://127.0.0.1:%d/ HTTP/1.1\r\n\r\n" % closed
    untrusted = "code[607] msg[haproxy header from a peer not in proxy_protocol_from]"
    for source, heads, answered, line in (
            ("127.0.0.2", [v1(src="203.0.113.7")], True, "[203.0.113.7] user[http://"),
            ("127.0.0.2", [v2(src="203.0.113.9")], True, "[203.0.113.9] user[http://"),
            ("127.0.0.3", [v1(src="203.0.113.1")], False, "[127.0.0.3] user[auto://"),
            ("127.0.0.3", [v2(src="203.0.113.2")], False, "[127.0.0.3] user[auto://"),
            ("127.0.0.3", [], True, "[127.0.0.3] user[http://"),
            # a header behind a header is vouched for by the client the first one named
            ("127.0.0.2", [v1(src="203.0.113.3"), v1(src="198.51.100.3")], False,
             "[203.0.113.3] user[auto://")):
        s = dial(srv.port, source)
        for head in heads:
            s.sendall(head)
            time.sleep(0.2)
        try:
            s.sendall(request)
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = read_all(s)
        assert answer.startswith(b"HTTP/1.1 612") == answered, (source, heads)
        assert srv.wait_output(line), (source, heads)
    assert srv.output().count(untrusted) == 3


def test_haproxy_in_front_must_be_listed(quoxel, haproxy):  # noqa: F811
    srv = start(quoxel, quoxel_keys="proxy_protocol_from = 127.0.0.2", auth=-1)
    closed = free_port()
    for source, ok in (("127.0.0.2", True), ("127.0.0.3", False)):
        front = haproxy(srv.port, f"send-proxy source {source}")
        out = subprocess.run(["curl", "-sS", "--max-time", "10", "--interface", "127.0.0.9",
                              "-x", f"http://127.0.0.1:{front}", f"http://127.0.0.1:{closed}/"],
                             capture_output=True, timeout=20)
        assert (b"ErrorCode:612" in out.stdout) == ok, (source, out)
    assert srv.wait_output("[127.0.0.9] user[http://")
    assert srv.wait_output("[127.0.0.3] user[auto://:@127.0.0.1")


def test_log_holds_no_password(quoxel):
    closed = free_port()
    srv = start(quoxel, forward=f"socks5://up:Up-Secr3t@127.0.0.1:{closed}")
    for password in ("Sekr3t-right", "Wr0ng-pass"):
        s5_connect(srv.port, "example.test", 80, password=password)
        http_ask(srv.port, b"GET http://example.test/ HTTP/1.1\r\n\r\n", password=password,
                 timeout=1)
    assert srv.wait_output("forward[socks5://up:***@127.0.0.1:")
    assert wait_for(lambda: srv.output().count("user[http://alice:***@") == 2)
    out = srv.output()
    assert "user[socks5://alice:***@" in out and "local auth user: alice\n" in out
    for secret in ("Sekr3t-right", "Wr0ng-pass", "Up-Secr3t"):
        assert secret not in out


class KeepAliveOrigin:
    """An HTTP/1.1 origin that keeps its connections open unless a request says close; it answers
    every request with its own name and the path, and records every request head."""

    def __init__(self, origin, name):
        self.name = name
        self.heads = []
        self.port = origin(self.serve).port

    def serve(self, conn):
        conn.settimeout(10)
        data = b""
        while True:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, data = data.split(b"\r\n\r\n", 1)
            self.heads.append(head)
            path = head.split(b" ")[1]
            body = self.name + b" " + path + b"\n"
            close = b"\r\nconnection: close" in head.lower()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n%s\r\n" % (
                len(body), b"Connection: close\r\n" if close else b"") + body)
            if close:
                return


def test_one_request_per_connection(quoxel, origin, dnsmasq):
    dnsmasq({"a.test": "127.0.0.1", "b.test": "127.0.0.1"})
    a, b = KeepAliveOrigin(origin, b"a"), KeepAliveOrigin(origin, b"b")
    srv = start(quoxel, auth=-1)
    out = subprocess.run(
        ["curl", "-sS", "--max-time", "10", "-x", f"http://127.0.0.1:{srv.port}",
         "-H", "Connection: keep-alive, X-Hop", "-H", "X-Hop: 1", "-H", "Keep-Alive: 5",
         "-H", "TE: trailers", "-H", "Trailer: X-T", "-H", "Upgrade: h2c", "-H", "X-End: 2",
         f"http://a.test:{a.port}/1", f"http://b.test:{b.port}/2", f"http://a.test:{a.port}/3"],
        capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout == b"a /1\nb /2\na /3\n"
    assert len(a.heads) == 2 and len(b.heads) == 1
    for head in a.heads + b.heads:
        names = [line.split(b":")[0].lower() for line in head.split(b"\r\n")[1:]]
        assert names[-2:] == [b"x-end", b"connection"], head
        assert head.endswith(b"\r\nConnection: close"), head
        for gone in (b"x-hop", b"keep-alive", b"te", b"trailer", b"upgrade", b"proxy-connection"):
            assert gone not in names, head
