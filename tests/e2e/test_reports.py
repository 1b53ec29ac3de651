"""Access lines and flow logs through the real binary: SOCKS5 (and HTTP, and an upstream, where
those are built) on a port whose local users have log and flow tokens; the rotating file series
with pruning and restart; flow sums that match the bytes moved, 100 tokens a line, and user
names that try to break the line or the JSON."""
import json
import os
import re
import socket
import struct
import subprocess
import threading
import time
from datetime import datetime

import pytest

from conftest import free_port, recv_exact, wait_for

PW = "pw"


def config(port, plain_port, logs, users, report_size=1, report_num=3, flow_interval=1,
           forward="none"):
    user_lines = "\n".join(f"user{i} = {u}" for i, u in enumerate(users, 1))
    return f"""[kni]
thread_num = 2
[quoxel]
ros_id = 9
src_timeout = 3000
dst_timeout = 3000
allow_internal_ip = 1
[auth0]
type = local
{user_lines}
[auth0_reportlog]
log_path = {logs}/reports
log_size = {report_size}
log_num = {report_num}
[auth0_flowlog]
log_path = {logs}/flows
interval = {flow_interval}
log_size = 1
log_num = 3
[port0]
addr = 127.0.0.1
port_start = {port}
port_end = {port}
allow_udp = 0
listen_protocol = socks5,http
auth = 0
forward = {forward}
[port1]
addr = 127.0.0.1
port_start = {plain_port}
port_end = {plain_port}
allow_udp = 0
listen_protocol = socks5,http
auth = -1
"""


class Proxy:
    def __init__(self, quoxel, tmp_path, users, **kw):
        self.logs = tmp_path / "logs"
        for d in ("reports", "flows"):
            (self.logs / d).mkdir(parents=True, exist_ok=True)
        self.port, self.plain_port = free_port(), free_port()
        self.start = lambda: quoxel(config(self.port, self.plain_port, self.logs,
                                           [f"{u}:{PW}" for u in users], **kw))
        self.srv = self.start()
        assert self.srv.wait_listen(self.port) and self.srv.wait_listen(self.plain_port)

    def restart(self):
        self.srv.stop()
        self.srv = self.start()
        assert self.srv.wait_listen(self.port)

    def files(self, kind):
        d = self.logs / kind
        return sorted(os.listdir(d), key=lambda n: int(n.rsplit("_", 1)[1].split(".")[0]))

    def text(self, kind):
        out = b""
        for n in self.files(kind):
            try:
                out += (self.logs / kind / n).read_bytes()
            except FileNotFoundError:  # pruned while we looked
                pass
        return out

    def report_lines(self):
        return self.text("reports").splitlines(keepends=True)

    def flow_lines(self):
        return [json.loads(line) for line in self.text("flows").decode().splitlines()]

    def sums(self):
        out = {}
        for line in self.flow_lines():
            for token, s in line[0]["list"].items():
                u, d = out.get(token, (0, 0))
                out[token] = (u + s["u"], d + s["d"])
        return out


def s5_connect(port, user, host, dport, password=PW, local_port=0):
    """A SOCKS5 CONNECT with username/password (user None: no authentication)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5,
                                 source_address=("127.0.0.1", local_port))
    if user is None:
        s.sendall(b"\x05\x01\x00")
        assert recv_exact(s, 2) == b"\x05\x00"
    else:
        u, p = user.encode("utf-8", "surrogateescape"), password.encode()
        s.sendall(b"\x05\x01\x02")
        assert recv_exact(s, 2) == b"\x05\x02"
        s.sendall(b"\x01" + bytes([len(u)]) + u + bytes([len(p)]) + p)
        assert recv_exact(s, 2) == b"\x01\x00", user
    name = host.encode()
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", dport))
    reply = recv_exact(s, 10)
    assert reply[:2] == b"\x05\x00", reply
    return s


def sized(conn):
    """Origin handler: reads a header "<up> <down>\\n", then the rest of <up> bytes, answers
    <down> bytes and closes, so a connection moves exactly <up> bytes up and <down> down. An
    HTTP request gets "ok"."""
    data = b""
    while b"\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return
        data += chunk
    if not data[:1].isdigit():
        while b"\r\n\r\n" not in data and (chunk := conn.recv(65536)):
            data += chunk
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        return
    up, down = map(int, data.split(b"\n", 1)[0].split())
    while len(data) < up:
        chunk = conn.recv(65536)
        if not chunk:
            return
        data += chunk
    conn.sendall(b"d" * down)


@pytest.fixture
def sized_origin(dnsmasq, origin):
    dnsmasq({"origin.test": "127.0.0.1"})
    return origin(sized, backlog=512)


def move(sock, up, down, pause=0.0):
    """Sends exactly `up` bytes (in two halves `pause` seconds apart) and reads `down` bytes."""
    header = f"{up} {down}\n".encode()
    body = header + b"u" * (up - len(header))
    sock.sendall(body[:up // 2])
    time.sleep(pause)
    sock.sendall(body[up // 2:])
    assert len(recv_exact(sock, down)) == down
    sock.close()


STAMP = re.compile(rb"^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})\t")


def test_port_without_authentication_writes_nothing(quoxel, tmp_path, sized_origin):
    p = Proxy(quoxel, tmp_path, ["alice"])
    for _ in range(3):
        move(s5_connect(p.plain_port, None, "origin.test", sized_origin.port), 64, 64)
    s = s5_connect(p.port, "alice", "origin.test", sized_origin.port)
    move(s, 64, 64)
    assert wait_for(lambda: len(p.report_lines()) == 1)
    time.sleep(1.5)  # a flow interval passes: only alice's bytes are there
    assert len(p.report_lines()) == 1
    assert wait_for(lambda: p.sums() == {"alice": (64, 64)}), p.sums()


def socks5_upstream(targets):
    """Origin handler: a minimal no-authentication SOCKS5 server that records in `targets` the
    ports it connected to."""
    def pipe(a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        finally:
            try:
                b.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def serve(c):
        recv_exact(c, recv_exact(c, 2)[1])
        c.sendall(b"\x05\x00")
        atyp = recv_exact(c, 4)[3]
        recv_exact(c, recv_exact(c, 1)[0] if atyp == 3 else 4)
        port = struct.unpack(">H", recv_exact(c, 2))[0]
        targets.append(port)
        with socket.create_connection(("127.0.0.1", port), timeout=5) as out:
            c.sendall(b"\x05\x00\x00\x01" + bytes(6))
            t = threading.Thread(target=pipe, args=(out, c), daemon=True)
            t.start()
            pipe(c, out)
            t.join(5)
    return serve


@pytest.mark.parametrize("upstream", [False, True], ids=["direct", "upstream"])
@pytest.mark.parametrize("client", ["socks5", "http-connect", "http-get"])
def test_access_line_fields(quoxel, tmp_path, origin, sized_origin, client, upstream):
    targets = []
    up = origin(socks5_upstream(targets)) if upstream else None
    p = Proxy(quoxel, tmp_path, ["alice", "bob"],
              forward=f"socks5://127.0.0.1:{up.port}" if up else "none")
    client_port = free_port()
    before = time.time()
    if client == "socks5":
        s = s5_connect(p.port, "alice", "origin.test", sized_origin.port, local_port=client_port)
        move(s, 100, 50)
    else:
        args = ["curl", "-sS", "--max-time", "5", "--local-port", str(client_port), "-x",
                f"http://alice:{PW}@127.0.0.1:{p.port}", f"http://origin.test:{sized_origin.port}/"]
        if client == "http-connect":
            args.insert(1, "-p")
        out = subprocess.run(args, capture_output=True, timeout=15)
        if out.returncode != 0 and "http is not available" in p.srv.output():
            pytest.skip("HTTP proxy not built yet")
        assert out.returncode == 0 and out.stdout == b"ok", out.stderr
    if up:
        assert targets == [sized_origin.port]
    assert wait_for(lambda: len(p.report_lines()) == 1)
    line = p.report_lines()[0]
    m = STAMP.match(line)
    assert m, line
    stamp = datetime.strptime(m.group(1).decode(), "%Y-%m-%d %H:%M:%S.%f").timestamp()
    assert before - 1 <= stamp <= time.time() + 1
    proto = "socks5" if client == "socks5" else "http"
    # Through an upstream the connected address is the upstream's: the line ends at the protocol.
    connected = "" if up else f"127.0.0.1:{sized_origin.port}\t"
    assert line[m.end():] == (
        f"alice\torigin.test:{sized_origin.port}\t127.0.0.1:{p.port}\t127.0.0.1:{client_port}\t"
        f"{proto}\t{connected}\n").encode()


def expected_remaining(lines, keep):
    """Members left after each write of a one-line-per-file series: at each rotation, with more
    than `keep` members, the newest keep - 1 stay."""
    n = 0
    for _ in range(lines):
        n += 1
        if n > keep:
            n = keep - 1
    return n


def test_rotation_keeps_the_newest_files(quoxel, tmp_path, sized_origin):
    # A limit of 0 MB rotates after every line.
    p = Proxy(quoxel, tmp_path, ["alice"], report_size=0, report_num=3)
    ports = []
    for i in range(9):
        s = s5_connect(p.port, "alice", "origin.test", sized_origin.port)
        ports.append(s.getsockname()[1])
        move(s, 32, 32)
        assert wait_for(lambda: f"127.0.0.1:{ports[-1]}\t".encode() in p.text("reports"))
        want = expected_remaining(i + 1, 3)
        assert wait_for(lambda: len(p.files("reports")) == want), (i, p.files("reports"))
    lines = p.report_lines()
    # Exactly the newest connections remain, one a file, in order.
    assert [int(l.split(b"\t")[4].split(b":")[1]) for l in lines] == ports[-len(lines):]
    assert all(len((p.logs / "reports" / f).read_bytes().splitlines()) == 1
               for f in p.files("reports"))


def test_restart_continues_the_newest_file(quoxel, tmp_path, sized_origin):
    p = Proxy(quoxel, tmp_path, ["alice"])
    move(s5_connect(p.port, "alice", "origin.test", sized_origin.port), 16, 16)
    assert wait_for(lambda: len(p.report_lines()) == 1)
    (name,) = p.files("reports")
    with open(p.logs / "reports" / name, "ab") as f:
        f.write(b"torn line of a crashed run")
    p.restart()
    move(s5_connect(p.port, "alice", "origin.test", sized_origin.port), 16, 16)
    assert wait_for(lambda: len(p.report_lines()) == 3)
    assert p.files("reports") == [name]
    lines = p.report_lines()
    assert lines[1] == b"torn line of a crashed run\n"
    assert STAMP.match(lines[2]) and lines[2].endswith(b"\t\n")


def test_flow_sums_match_the_bytes_moved(quoxel, tmp_path, sized_origin):
    p = Proxy(quoxel, tmp_path, ["alice", "bob", "carol"])
    plan = {"alice": [(1000, 200000), (3000, 10)], "bob": [(150000, 64)], "carol": [(77, 77)]}
    threads = []
    for user, moves in plan.items():
        for up, down in moves:
            s = s5_connect(p.port, user, "origin.test", sized_origin.port)
            # Some transfers span a flow period, so periodic samples add up with the last one.
            t = threading.Thread(target=move, args=(s, up, down, 1.3 if user != "carol" else 0))
            t.start()
            threads.append(t)
    for t in threads:
        t.join(10)
    want = {u: (sum(m[0] for m in ms), sum(m[1] for m in ms)) for u, ms in plan.items()}
    assert wait_for(lambda: p.sums() == want, timeout=8), (p.sums(), want)
    for line in p.flow_lines():
        assert isinstance(line, list) and len(line) == 1
        head = line[0]
        assert head["tti"] == 1 and head["ros"] == 9
        assert abs(head["ts"] - time.time()) < 30


def test_250_tokens_make_lines_of_100_100_and_50(quoxel, tmp_path, sized_origin):
    users = [f"user{i:03d}" for i in range(250)]
    p = Proxy(quoxel, tmp_path, users, flow_interval=3)
    for attempt in range(3):
        socks = [s5_connect(p.port, u, "origin.test", sized_origin.port) for u in users]
        start = len(p.flow_lines())
        threads = [threading.Thread(target=move, args=(s, 20, 10)) for s in socks]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        assert wait_for(lambda: sum(len(l[0]["list"]) for l in p.flow_lines()[start:]) >= 250,
                        timeout=10)
        # Lines of one write share their time stamp; an interval boundary may split a round.
        by_ts = {}
        for line in p.flow_lines()[start:]:
            by_ts.setdefault(line[0]["ts"], []).append(len(line[0]["list"]))
        if [100, 100, 50] in by_ts.values():
            break
    else:
        pytest.fail(f"no write of 250 tokens in one interval: {by_ts}")
    totals = p.sums()
    assert set(totals) == set(users)


HOSTILE = ['ev"il', "back\\slash", "tab\there", "line\nfeed", "cr\rlf", "\u00e9t\u00e9",
           "br\\\"ace}],{\"x", "\x01ctl"]


def ini_quoted(name):
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t") \
        .replace("\n", "\\n").replace("\r", "\\r") + ":" + PW + '"'


def test_hostile_user_names_give_valid_json_and_one_line_each(quoxel, tmp_path, sized_origin):
    p = Proxy.__new__(Proxy)
    p.logs = tmp_path / "logs"
    for d in ("reports", "flows"):
        (p.logs / d).mkdir(parents=True)
    p.port, p.plain_port = free_port(), free_port()
    text = config(p.port, p.plain_port, p.logs, [])
    users = "\n".join(f"user{i} = {ini_quoted(u)}" for i, u in enumerate(HOSTILE, 1))
    text = text.replace("type = local\n", "type = local\n" + users + "\n")
    p.srv = quoxel(text)
    assert p.srv.wait_listen(p.port)
    for i, user in enumerate(HOSTILE):
        move(s5_connect(p.port, user, "origin.test", sized_origin.port), 100 + i, 10 + i)
    want = {u: (100 + i, 10 + i) for i, u in enumerate(HOSTILE)}
    assert wait_for(lambda: len(p.report_lines()) == len(HOSTILE))
    assert wait_for(lambda: p.sums() == want, timeout=8), p.sums()
    for line in p.report_lines():
        fields = line.split(b"\t")
        assert len(fields) == 8 and fields[-1] == b"\n", line
    tokens = [l.split(b"\t")[1] for l in p.report_lines()]
    escaped = [re.sub(rb"[\x00-\x1f\x7f\\]", lambda m: b"\\x%02x" % m.group(0)[0], u.encode())
               for u in HOSTILE]
    assert tokens == escaped
