"""Forward and token authentication through the real binary, to real upstreams that check the
exact upstream user."""
import os
import subprocess
import time

import pytest

from conftest import SALT, curl, dial, http_origin, recv_exact, s5_login, s5_request, wait_for

BODY = b"forwarded body\n" * 40
TOOLS = os.environ.get("QUOXEL_TOOLS", "")
LOOPBACK = {"quoxel": {"allow_local_ip": 1}, "port0": {"auth": 0}}


def sign(text):
    """The operator guide's one-liner: upper-case MD5 of salt and text."""
    return subprocess.run(["sh", "-c", f"printf '%s%s' '{SALT}' '{text}' | md5sum | "
                           "cut -c1-32 | tr a-f A-F"], capture_output=True, text=True,
                          check=True).stdout.strip()


def s5(port, user, pw, header=b"", target=("127.0.0.1", 9)):
    """Login and (when admitted) a CONNECT: (login status, reply code, socket)."""
    s = dial(port)
    s.sendall(header)
    status = s5_login(s, user, pw)[1]
    if status != 0:
        return status, None, s
    s.sendall(s5_request(*target))
    reply = recv_exact(s, 10)
    return status, reply[1] if len(reply) > 1 else None, s


def refused_with(srv, user, code):
    return wait_for(lambda: any(f"://{user}:" in line and f"code[{code}]" in line
                                for line in srv.output().splitlines()), 3.0)


def via(srv, user, pw, url, scheme="socks5h"):
    return curl("-x", f"{scheme}://{user}:{pw}@127.0.0.1:{srv.port}", url)


def test_kestrum_signed_upstreams(proxy, tmp_path, daemons, dnsmasq, origin):
    dnsmasq({"origin.test": "127.0.0.1"})
    o = origin(http_origin(BODY))
    up = daemons("microsocks", ("u1", "up-pass"))
    (tmp_path / "resource").write_text(f"\nsocks5://x:up-pass@127.0.0.1:{up}\n"
                                       "http://gw.other.test:3128\n")
    srv = proxy(LOOPBACK, {"auth0": {
        "type": "forward", "resource": 1, "sign_salt": SALT,
        "resource_file": tmp_path / "resource", "user1": "acct:unused",
        "forward1": "socks5://127.0.0.1:1", "conn_limit1": 5, "user2": "zero:unused",
        "forward2": "socks5://127.0.0.1:1"}})
    assert srv.wait_output("resource file")
    good = sign("127.0.0.1")
    for scheme in ("socks5h", "http"):
        out = via(srv, "acct_u1", good, f"http://origin.test:{o.port}/", scheme)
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
def test_zembo_region_names(proxy, tmp_path, daemons, dnsmasq, origin, user, pw, expect):
    dnsmasq({"origin.test": "127.0.0.1"})
    o = origin(http_origin(BODY))
    # The upstream admits only the exact rewritten user name.
    up = daemons("microsocks", (expect if expect.startswith("up_") else "x", "up-pw"))
    (tmp_path / "regions").write_text(ZEMBO_RESOURCE)
    srv = proxy(LOOPBACK, {"auth0": {
        "type": "forward", "resource": 0, "resource_file": tmp_path / "regions",
        "user1": "acct:pw", "forward1": f"socks5://up:up-pw@127.0.0.1:{up}", "conn_limit1": 10,
        "user2": "nohost:pw", "forward2": "socks5", "conn_limit2": 10}})
    assert srv.wait_output("resource file")
    out = via(srv, user, pw, f"http://origin.test:{o.port}/")
    if expect.startswith("up_"):
        assert out.returncode == 0 and out.stdout == BODY, out.stderr
    else:
        assert out.returncode != 0 and srv.wait_output(expect, 3.0)


def test_country_check_connection_limit_and_shared_rate(proxy, tmp_path, daemons, origin):
    db = tmp_path / "country.bin"
    subprocess.run([os.path.join(TOOLS, "ip2location_tool"), "write", str(db)], check=True,
                   input=b"0.0.0.0 -\n198.51.100.0 C\n203.0.113.0 CN\n203.0.114.0 US\n")
    o = origin(http_origin(b"r" * 300000))
    up = daemons("microsocks")
    srv = proxy(LOOPBACK, {"kni": {"thread_num": 4}, "auth0": {
        "type": "forward", "resource": 0, "ip2location": db, "user1": "acct:pw",
        "forward1": f"socks5://127.0.0.1:{up}", "conn_limit1": 2, "rate_limit1": 150000}})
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
def test_user_name_scheme(proxy, daemons, dnsmasq, origin, forward):
    dnsmasq({"origin.test": "127.0.0.1"})
    o = origin(http_origin(BODY))
    up = daemons("microsocks", ("my_acct", "pw"))
    srv = proxy(LOOPBACK, {"auth0": {"type": "forward", "resource": 2},
                           "port0": {"forward": forward}})
    out = via(srv, f"my_acct_127.0.0.1_{up}", "pw", f"http://origin.test:{o.port}/")
    if forward == "none":  # the port gives no kind of upstream
        assert out.returncode != 0 and srv.wait_output("port has no forward kind")
        return
    assert out.returncode == 0 and out.stdout == BODY, out.stderr
    for user in ("a_b", "acct__80", f"acct_127.0.0.1_{up}x"):
        assert s5(srv.port, user, "pw")[0] == 1, user


def test_token_users_go_to_the_agent_channel_only(proxy, origin):
    o = origin(http_origin(BODY))
    srv = proxy(LOOPBACK, {"auth0": {"type": "tovask", "sign_salt": SALT}})
    user = f"u-p-127.0.0.1-{o.port}"
    status, rep, _ = s5(srv.port, user, sign(user), target=("127.0.0.1", o.port))
    assert (status, rep) == (0, 3)
    assert refused_with(srv, user, 647) and o.accepted == 0
    name = f"a-b-c-d-127.0.0.1-{o.port}"  # the upstream user may hold "-" itself
    assert s5(srv.port, name, sign(name), target=("127.0.0.1", o.port))[1] == 3
    assert srv.wait_output("forward[tovask://a-b-c:")  # its password may be masked
    assert f"@127.0.0.1:{o.port}] code[647]" in srv.output()
    for name in ("abcdef-80", "u--h-80", "u-p--80", "u-p-h-", "u-p-h-8x", "a-b-h", "ab-h-8"):
        assert s5(srv.port, name, sign(name))[0] == 1, name
    assert s5(srv.port, user, sign(user).lower())[0] == 1
