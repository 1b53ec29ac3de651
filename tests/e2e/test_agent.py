"""Agent forwarding through the real binary and the agent double of tests/peers."""
import contextlib
import hashlib
import os
import socket
import threading
import time

import pytest

from conftest import (curl, dial, echo, factory, http_origin, recv_exact, s5_connect, s5_login,
                      s5_request, tun_frame, wait_for)
from agent import Agent


def free_pair():
    """Two consecutive free ports: the data ports of threads 0 and 1."""
    while True:
        with socket.socket() as a, socket.socket() as b, contextlib.suppress(OSError):
            a.bind(("127.0.0.1", 0))
            b.bind(("127.0.0.1", a.getsockname()[1] + 1))
            return a.getsockname()[1]


@pytest.fixture
def agent():
    yield from factory(Agent, Agent.stop)


def through(proxy, agent_double, user="agu", password="agp", **quoxel):
    return proxy({"quoxel": {"port_agent_data": free_pair(), **quoxel},
                  "port0": {"allow_udp": 1,
                            "forward": f"tovask://{user}:{password}@127.0.0.1:{agent_double.port}"}})


@pytest.mark.parametrize("key", [0x5A, 0])
def test_socks5_bytes_exact_both_ways(proxy, agent, origin, key):
    ag, o = agent(key=key), origin(echo)
    srv = through(proxy, ag)
    s, reply = s5_connect(srv.port, "127.0.0.1", o.port)
    assert reply[:2] == b"\x05\x00", srv.output()
    req = ag.requests[0][1]
    assert (req["a"], req["rd"], req["ro"], req["u"], req["p"]) == (1, "127.0.0.1", o.port,
                                                                      "agu", "agp")
    assert req["pa"] == int.from_bytes(socket.inet_aton("127.0.0.1"), "little")
    data = os.urandom(1 << 20) * 20
    threading.Thread(target=lambda: s.sendall(data), daemon=True).start()
    got, n = hashlib.sha256(), 0
    while n < len(data) and (chunk := s.recv(1 << 20)):
        got.update(chunk)
        n += len(chunk)
    assert got.digest() == hashlib.sha256(data).digest()


@pytest.mark.parametrize("how", ["--socks5-hostname", "-x", "-px"])
def test_curl(proxy, agent, origin, dnsmasq, how):
    dnsmasq({"origin.test": "127.0.0.1"})
    body = os.urandom(1 << 20) * 20
    o = origin(http_origin(body))
    srv = through(proxy, agent(key=7))
    opts = ["-p", "-x"] if how == "-px" else [how]
    r = curl(*opts, f"127.0.0.1:{srv.port}", f"http://origin.test:{o.port}/")
    assert r.returncode == 0, r.stderr + srv.output().encode()
    assert hashlib.sha256(r.stdout).digest() == hashlib.sha256(body).digest()


# (policy, forward password, session code, sends): a silent agent is asked three times, 300 ms
# (checked every 500 ms) apart; without a password nothing is sent; another port's answer is none.
@pytest.mark.parametrize("policy,password,code,sends", [
    ("refuse", "agp", 640, 1), ("silent", "agp", 647, 3), ("accept", "", 632, 0),
    ("foreign", "agp", 647, 3)])
def test_failed_requests(proxy, agent, origin, policy, password, code, sends):
    ag = agent(policy)
    srv = through(proxy, ag, password=password, tovask_retry_interval=300, dst_timeout=5000)
    _, reply = s5_connect(srv.port, "127.0.0.1", origin(echo).port)
    assert reply[:2] == b"\x05\x03" and srv.code(code), srv.output()
    times = [t for t, _ in ag.requests]
    assert len(times) == sends
    assert all(0.25 < b - a < 0.9 for a, b in zip(times, times[1:])), times


@pytest.mark.parametrize("policy", ["unknown", "twice", "hostile", "spoofed"])
def test_stray_answers_and_connections_leave_the_session_alone(proxy, agent, origin, policy):
    ag = agent(policy)
    srv = through(proxy, ag)
    s, reply = s5_connect(srv.port, "127.0.0.1", origin(echo).port)
    assert reply[:2] == b"\x05\x00", srv.output()
    s.sendall(b"still here")
    assert recv_exact(s, 10) == b"still here"
    refused = [r for r in ag.replies if r[2] != b"\x00\x00"]
    assert len(refused) == {"unknown": 1, "twice": 0, "hostile": 2, "spoofed": 0}[policy]
    assert all(r[2] == b"\x00\x01" for r in refused)


def test_closed_session_drops_its_request(proxy, agent, origin):
    ag, o = agent("late"), origin(echo)
    srv = through(proxy, ag, tovask_retry_interval=300)
    s = dial(srv.port)
    s5_login(s)
    s.sendall(s5_request("127.0.0.1", o.port))
    assert wait_for(lambda: ag.requests)
    s.close()
    # Nothing is resent for the closed session; its late answer and connection find nobody.
    assert wait_for(lambda: ag.replies, 3) and ag.replies[0][2] == b"\x00\x01"
    time.sleep(0.5)
    assert len(ag.requests) == 1
    ag.policy = "accept"
    s, reply = s5_connect(srv.port, "127.0.0.1", o.port)
    s.sendall(b"next")
    assert reply[:2] == b"\x05\x00" and recv_exact(s, 4) == b"next", srv.output()


@pytest.mark.parametrize("cmd", [3, 0xF3])
@pytest.mark.parametrize("policy,code", [("short", 623), ("badtype", 624)])
def test_bad_agent_frames_end_the_session(proxy, agent, udp_echo, cmd, policy, code):
    srv = through(proxy, agent(policy, key=0x77))
    s, reply = s5_connect(srv.port, "0.0.0.0", 0, cmd=cmd)
    # The first datagram (or frame: its length in the first two bytes) starts the agent request.
    first = (bytes([0, cmd == 0xF3, 0, 1]) + socket.inet_aton("127.0.0.1") +
             udp_echo().port.to_bytes(2, "big") + b"x")
    with socket.socket(type=socket.SOCK_DGRAM) as c:
        if cmd == 3:
            c.sendto(first, ("127.0.0.1", int.from_bytes(reply[8:], "big")))
        else:
            s.sendall(first)
    assert srv.code(code), srv.output()


@pytest.mark.parametrize("key", [0, 0x77])
def test_udp_association_through_the_agent(proxy, agent, udp_echo, key):
    echo, other = udp_echo(), udp_echo()
    srv = through(proxy, agent(key=key))
    ctl, reply = s5_connect(srv.port, "0.0.0.0", 0, cmd=3)
    assert reply[:2] == b"\x05\x00", srv.output()
    relay, c = ("127.0.0.1", int.from_bytes(reply[8:], "big")), socket.socket(type=socket.SOCK_DGRAM)
    c.settimeout(3)
    head = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + echo.port.to_bytes(2, "big")
    for payload in (b"first", os.urandom(1400), b"last"):
        if payload == b"last":  # after a datagram for another destination, which goes nowhere
            c.sendto(head[:8] + other.port.to_bytes(2, "big") + b"elsewhere", relay)
        c.sendto(head + payload, relay)
        assert c.recvfrom(65536)[0] == head + payload
    assert other.sources == []


@pytest.mark.parametrize("key", [0, 0x21])
def test_tunnel_through_the_agent(proxy, agent, udp_echo, key):
    echo, other = udp_echo(), udp_echo()
    srv = through(proxy, agent(key=key))
    s, reply = s5_connect(srv.port, "0.0.0.0", 0, cmd=0xF3)
    assert reply[:2] == b"\x05\x00", srv.output()
    payloads = [b"one", os.urandom(3000), b"three"]
    s.sendall(tun_frame(echo.port, payloads[0]))  # the first frame names the checked destination
    s.sendall(tun_frame(other.port, b"elsewhere") + b"".join(tun_frame(echo.port, p) for p in payloads[1:]))
    for p in payloads:
        assert recv_exact(s, 10 + len(p)) == tun_frame(echo.port, p)
    assert other.sources == []
