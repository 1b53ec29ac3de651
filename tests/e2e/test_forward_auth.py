"""Forward and token authentication through the real binary: kestrum signatures and zembo region
names leading to real upstreams that check the exact upstream user, the user-name scheme, the country check on the
address of a PROXY header, connection limits and shared rates across threads, and token users,
whose agent forwards end with 647 and never leave directly."""
import os
import socket
import struct
import subprocess
import time

import pytest

from conftest import free_port, http_origin, recv_exact, wait_for
from test_upstream import daemons, microsocks  # noqa: F401 (fixture)

SALT = "Qx7mK2pR9vL4nW8sT3yZ6b"
BODY = b"forwarded body\n" * 40
TOOLS = os.environ.get("QUOXEL_TOOLS", "")


def sign(text):
    """The operator guide's one-liner: upper-case MD5 of salt and text."""
    return subprocess.run(["sh", "-c", f"printf '%s%s' '{SALT}' '{text}' | md5sum | "
                           "cut -c1-32 | tr a-f A-F"], capture_output=True, text=True,
                          check=True).stdout.strip()


def start(quoxel, tmp_path, auth, forward="none", threads=3):
    port = free_port()
    srv = quoxel(f"""[kni]
thread_num = {threads}
[quoxel]
ros_id = 1
allow_local_ip = 1
[auth0]
{auth}
[port0]
addr = 127.0.0.1
port_start = {port}
port_end = {port}
allow_udp = 0
listen_protocol = socks5,http
forward = {forward}
auth = 0
""")
    assert srv.wait_listen(port), srv.output()
    srv.port = port
    return srv


def s5(port, user, pw, header=b"", target=("127.0.0.1", 9)):
    """Greeting, credentials and (when admitted) a CONNECT: (auth status, reply code, socket)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    u, p = user.encode("latin-1"), pw.encode()
    s.sendall(header + b"\x05\x01\x02" + bytes([1, len(u)]) + u + bytes([len(p)]) + p)
    assert recv_exact(s, 2) == b"\x05\x02"
    status = recv_exact(s, 2)[1]
    if status != 0:
        return status, None, s
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(target[0]) + struct.pack(">H", target[1]))
    reply = recv_exact(s, 10)
    return status, reply[1] if len(reply) > 1 else None, s


def refused_with(srv, user, code):
    def found():
        return any(f"://{user}:" in line and f"code[{code}]" in line
                   for line in srv.output().splitlines())
    return wait_for(found, 3.0)


def curl(port, user, pw, url, scheme="socks5h"):
    return subprocess.run(["curl", "-sS", "--max-time", "10", "-x",
                           f"{scheme}://{user}:{pw}@127.0.0.1:{port}", url],
                          capture_output=True, timeout=20)


def test_kestrum_signed_upstreams(quoxel, tmp_path, daemons, dnsmasq, origin):  # noqa: F811
    dnsmasq({"origin.test": "127.0.0.1"})
    o = origin(http_origin(BODY))
    up = microsocks(tmp_path, daemons, "u1", "up-pass")
    (tmp_path / "resource").write_text(f"\nsocks5://x:up-pass@127.0.0.1:{up}\n"
                                       "http://gw.other.test:3128\n")
    srv = start(quoxel, tmp_path, f"""type = forward
resource = 1
sign_salt = {SALT}
resource_file = {tmp_path / 'resource'}
user1 = acct:unused
forward1 = socks5://127.0.0.1:1
conn_limit1 = 5
user2 = zero:unused
forward2 = socks5://127.0.0.1:1""")
    assert wait_for(lambda: "resource file" in srv.output(), 3.0)
    good = sign("127.0.0.1")
    for scheme in ("socks5h", "http"):
        out = curl(srv.port, "acct_u1", good, f"http://origin.test:{o.port}/", scheme)
        assert out.returncode == 0 and out.stdout == BODY, (scheme, out.stderr)
    for user, pw, code in [("acct_u1", good.lower(), 407), ("acct_u1", sign("gw"), 407),
                           ("acct_u1", good[:31], 407), ("acct_", good, 407),
                           ("nobody_u1", good, 407), ("zero_u1", good, 644)]:
        assert s5(srv.port, user, pw)[0] == 1, user
        assert refused_with(srv, user, code), (user, code)
    assert "forward auth sign [" + good.lower() + "] not found" in srv.output()
    assert s5(srv.port, "acct\x01_u1", good)[0] == 1
    assert "forward auth username has unprintable bytes" in srv.output()
    # The upstream checks its own user: u2 is not it.
    assert s5(srv.port, "acct_u2", good, target=("127.0.0.1", o.port))[1] != 0
    assert refused_with(srv, "acct_u2", 626)


ZEMBO_RESOURCE = "US_CA_LA:us_california_losangeles\nUS_CA:xx_yy\nDE_BE_B:de_berlin_b\n"


@pytest.mark.parametrize("user,pw,expect", [
    ("acct_US_CA_LA_s_1_x", "pw", "up_us_california_losangeles_s_1_x"),
    ("acct_DE_BE_B_s__", "pw", "up_de_berlin_b_s__"),
    ("acct_0_zz_zz_s_1_x", "pw", "up_0_0_0_s_1_x"),
    ("acct_US_0_zz_s_1_x", "pw", "up_us_0_0_s_1_x"),
    ("acct_US_CA_0_s_1_x", "pw", "up_us_california_0_s_1_x"),
    ("acct_FR_CA_LA_s_1_x", "pw", "country [FR] not found"),
    ("acct_US_NY_LA_s_1_x", "pw", "region [NY] not found"),
    ("acct_US_CA_SF_s_1_x", "pw", "city [SF] not found"),
    ("acct_US_CA_LA_s_1", "pw", "format error"),
    ("acct_US_CA_LA_s_1_x", "wrong", "password error"),
    ("acct_US_CA_LA_s_1_" + "x" * 225, "pw", "upstream user name too long"),
    ("nohost_US_CA_LA_s_1_x", "pw", "forward auth username [nohost] forward has no host"),
])
def test_zembo_region_names(quoxel, tmp_path, daemons, dnsmasq, origin,  # noqa: F811
                            user, pw, expect):
    dnsmasq({"origin.test": "127.0.0.1"})
    o = origin(http_origin(BODY))
    # The upstream admits only the exact rewritten user name.
    up = microsocks(tmp_path, daemons, expect if expect.startswith("up_") else "x", "up-pw")
    (tmp_path / "regions").write_text(ZEMBO_RESOURCE)
    srv = start(quoxel, tmp_path, f"""type = forward
resource = 0
resource_file = {tmp_path / 'regions'}
user1 = acct:pw
forward1 = socks5://up:up-pw@127.0.0.1:{up}
conn_limit1 = 10
user2 = nohost:pw
forward2 = socks5
conn_limit2 = 10""")
    assert wait_for(lambda: "resource file" in srv.output(), 3.0)
    out = curl(srv.port, user, pw, f"http://origin.test:{o.port}/")
    if expect.startswith("up_"):
        assert out.returncode == 0 and out.stdout == BODY, out.stderr
    else:
        assert out.returncode != 0 and wait_for(lambda: expect in srv.output(), 3.0)


def test_country_check_connection_limit_and_shared_rate(quoxel, tmp_path, daemons,  # noqa: F811
                                                        origin):
    db = tmp_path / "country.bin"
    subprocess.run([os.path.join(TOOLS, "ip2location_tool"), "write", str(db)], check=True,
                   input=b"0.0.0.0 -\n198.51.100.0 C\n203.0.113.0 CN\n203.0.114.0 US\n")
    o = origin(http_origin(b"r" * 300000))
    up = microsocks(tmp_path, daemons)
    srv = start(quoxel, tmp_path, f"""type = forward
resource = 0
ip2location = {db}
user1 = acct:pw
forward1 = socks5://127.0.0.1:{up}
conn_limit1 = 2
rate_limit1 = 150000""", threads=4)
    user = "acct_0_0_0_a_b_c"
    # The address of a PROXY header is the one looked up; only whole codes compare.
    for src, status in (("203.0.113.7", 1), ("198.51.100.5", 0), ("127.0.0.1", 0)):
        header = f"PROXY TCP4 {src} 127.0.0.1 40000 {srv.port}\r\n".encode()
        assert s5(srv.port, user, "pw", header)[0] == status, src
    assert "client[203.0.113.7] country[CN] usage region is prohibited" in srv.output()
    assert refused_with(srv, user, 645)
    time.sleep(0.3)  # the two admitted sessions have closed
    held = [s5(srv.port, user, "pw", target=("127.0.0.1", o.port)) for _ in range(2)]
    assert [h[1] for h in held] == [0, 0]
    assert s5(srv.port, user, "pw")[0] == 1
    assert refused_with(srv, user, 644)
    held[0][2].close()
    time.sleep(0.3)
    # Two sessions of one user, on any threads, share its 150000 B/s and 300000 B burst.
    again = s5(srv.port, user, "pw", target=("127.0.0.1", o.port))
    assert again[1] == 0
    started = time.monotonic()
    for _, _, s in (held[1], again):
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    got = sum(len(recv_exact(s, 300100)) for _, _, s in (held[1], again))
    assert got > 600000 and time.monotonic() - started > 1.5


@pytest.mark.parametrize("forward", ["socks5", "none"])
def test_user_name_scheme(quoxel, tmp_path, daemons, dnsmasq, origin, forward):  # noqa: F811
    dnsmasq({"origin.test": "127.0.0.1"})
    o = origin(http_origin(BODY))
    up = microsocks(tmp_path, daemons, "my_acct", "pw")
    srv = start(quoxel, tmp_path, "type = forward\nresource = 2", forward=forward)
    out = curl(srv.port, f"my_acct_127.0.0.1_{up}", "pw", f"http://origin.test:{o.port}/")
    if forward == "none":  # the port gives no kind of upstream
        assert out.returncode != 0 and "port has no forward kind" in srv.output()
        return
    assert out.returncode == 0 and out.stdout == BODY, out.stderr
    for user in ("a_b", "acct__80", f"acct_127.0.0.1_{up}x"):
        assert s5(srv.port, user, "pw")[0] == 1, user


def test_token_users_go_to_the_agent_channel_only(quoxel, tmp_path, origin):
    o = origin(http_origin(BODY))
    srv = start(quoxel, tmp_path, f"type = tovask\nsign_salt = {SALT}")
    user = f"u-p-127.0.0.1-{o.port}"
    status, rep, _ = s5(srv.port, user, sign(user), target=("127.0.0.1", o.port))
    assert (status, rep) == (0, 3)
    assert refused_with(srv, user, 647) and o.threads == []
    name = f"a-b-c-d-127.0.0.1-{o.port}"  # the upstream user may hold "-" itself
    assert s5(srv.port, name, sign(name), target=("127.0.0.1", o.port))[1] == 3
    assert wait_for(lambda: f"forward[tovask://a-b-c:d@127.0.0.1:{o.port}]" in srv.output())
    for name in ("abcdef-80", "u--h-80", "u-p--80", "u-p-h-", "u-p-h-8x", "a-b-h", "ab-h-8"):
        assert s5(srv.port, name, sign(name))[0] == 1, name
    assert s5(srv.port, user, sign(user).lower())[0] == 1
