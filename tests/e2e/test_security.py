"""What a client can claim and reach: trusted PROXY headers, no local networks, no logged password."""
import base64
import socket
import struct
import subprocess
import time

from conftest import USERS, curl, dial, free_port, read_all, recv_exact, s5_login, wait_for
from test_haproxy import haproxy, v1, v2  # noqa: F401  (fixture)
from test_socks5 import sent

AUTO = {"port0": {"listen_protocol": "auto", "allow_udp": 1}}


def s5(port, host, dport, password="alice-secret", cmd=1):
    """A SOCKS5 request by name as alice: (its reply, empty when refused before it; the socket)."""
    s = dial(port)
    if s5_login(s, "alice", password) != b"\x01\x00":
        return b"", s
    s.sendall(bytes([5, cmd, 0, 3, len(host)]) + host.encode() + struct.pack(">H", dport))
    return recv_exact(s, 10), s


def http(port, request, password="alice-secret", timeout=10, user=b"alice"):
    line, rest = request.split(b"\r\n", 1)
    cred = base64.b64encode(user + b":" + password.encode())
    return read_all(sent(port, line + b"\r\nProxy-Authorization: Basic " + cred + b"\r\n" + rest, timeout))


def local_nets(dnsmasq, origin):
    """Link-local and private addresses on lo, a name for each, and a listener counting connections."""
    for addr in ("169.254.7.7/32", "10.77.0.1/32"):
        subprocess.run(["ip", "addr", "replace", addr, "dev", "lo"], check=True)
    dnsmasq({"loop.test": "127.0.0.5", "meta.test": "169.254.7.7", "lan.test": "10.77.0.1"})
    return origin(lambda conn: None, host="0.0.0.0")


BLOCK_645 = (b"HTTP/1.1 645 Proxy Authentication In Black List\r\nProxy-Agent: quoxel-kni/3.1.3\r\n"
             b"Content-Length: 15\r\nProxy-Connection: close\r\n\r\nErrorCode:645\r\n")


def test_local_networks_are_refused_without_a_connect(proxy, dnsmasq, origin):
    target = local_nets(dnsmasq, origin)
    srv = proxy(USERS, AUTO, {"quoxel": {"allow_local_ip": 0}})
    for host in ("127.0.0.1", "127.000.000.001", "127.1", "127.0.0.1.", "::ffff:127.0.0.1",
                 "0.0.0.0", "169.254.7.7", "2130706433", "loop.test", "meta.test", "lan.test"):
        assert s5(srv.port, host, target.port)[0][1:2] == b"\x04", host
    for request in (b"GET http://127.1:%d/ HTTP/1.1\r\n\r\n", b"CONNECT loop.test:%d HTTP/1.1\r\n\r\n",
                    b"GET http://meta.test:%d/ HTTP/1.1\r\n\r\n"):
        assert http(srv.port, request % target.port) == BLOCK_645, request
    reply, _keep = s5(srv.port, "x", 0, cmd=3)  # UDP ASSOCIATE, then a datagram for loop.test
    socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(
        b"\0\0\0\x03\x09loop.test" + struct.pack(">H", target.port) + b"x",
        ("127.0.0.1", struct.unpack(">H", reply[8:10])[0]))
    assert srv.wait_output("code[645] msg[s5 udp dst resolved to a blocked address]")
    for msg in ("s5 tcp dst acl block", "s5 tcp dst resolved to a blocked address",
                "http dst acl block", "http dst resolved to a blocked address"):
        assert f"code[645] msg[{msg}]" in srv.output(), msg
    assert target.accepted == 0


def test_proxy_headers_only_from_listed_peers(proxy, haproxy):  # noqa: F811
    srv = proxy(AUTO, {"quoxel": {"proxy_protocol_from": "127.0.0.2"}})
    request = b"GET http://127.0.0.1:%d/ HTTP/1.1\r\n\r\n" % free_port()
    for source, heads, served, line in (
            ("127.0.0.2", [v1(src="203.0.113.7")], True, "[203.0.113.7] user[http://"),
            ("127.0.0.2", [v2(src="203.0.113.9")], True, "[203.0.113.9] user[http://"),
            ("127.0.0.3", [v1(src="203.0.113.1")], False, "[127.0.0.3] user[auto://"),
            ("127.0.0.3", [v2(src="203.0.113.2")], False, "[127.0.0.3] user[auto://"),
            ("127.0.0.3", [], True, "[127.0.0.3] user[http://"),
            # a header behind a header is vouched for by the client the first one named
            ("127.0.0.2", [v1(src="203.0.113.3"), v1()], False, "[203.0.113.3] user[auto://")):
        s = dial(srv.port, source)
        for head in heads:
            s.sendall(head)
            time.sleep(0.2)
        try:
            s.sendall(request)
        except OSError:
            pass
        assert read_all(s).startswith(b"HTTP/1.1 612") == served, (source, heads)
        assert srv.wait_output(line), (source, heads)
    untrusted = "code[607] msg[haproxy header from a peer not in proxy_protocol_from]"
    assert srv.output().count(untrusted) == 3
    for source, served in (("127.0.0.2", True), ("127.0.0.3", False)):
        front = haproxy(srv.port, f"send-proxy source {source}")
        out = curl("--interface", "127.0.0.9", "-x", f"http://127.0.0.1:{front}",
                   f"http://127.0.0.1:{free_port()}/")
        assert (b"ErrorCode:612" in out.stdout) == served, (source, out)
    assert srv.output().count(untrusted) > 3 and "[127.0.0.9] user[http://" in srv.output()


def test_log_holds_no_password(proxy):
    srv = proxy(USERS, AUTO, {"port0": {"forward": f"socks5://up:Up-Secr3t@127.0.0.1:{free_port()}"}})
    for password in ("alice-secret", "Wr0ng-pass"):
        s5(srv.port, "example.test", 80, password)
        http(srv.port, b"GET http://example.test/ HTTP/1.1\r\n\r\n", password, timeout=1)
    # a user name cannot end the line or forge another
    http(srv.port, b"GET http://x.test/ HTTP/1.1\r\n\r\n", "x", 1, b"eve\r\nFAKE ERROR")
    assert wait_for(lambda: srv.output().count("user[http://alice:***@") == 2)
    assert srv.wait_output("user[http://eve\\x0d\\x0aFAKE ERROR:***@")
    out = srv.output()
    assert "\nFAKE" not in out
    assert "user[socks5://alice:***@" in out and "local auth user: alice\n" in out
    assert "forward[socks5://up:***@127.0.0.1:" in out
    assert not any(secret in out for secret in ("alice-secret", "bob-pw", "Wr0ng-pass", "Up-Secr3t"))
