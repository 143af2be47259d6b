#!/usr/bin/env python3
"""Bounded soak runs of the daemon on loopback; prints figures, exits 1 when a
run broke what it checks.

  slow        2,000 clients sending request heads slowly (at a low descriptor
              limit, then at the default one) while a client asks /api/status
              every 100 ms and the monitor is kicked to probe
  durability  SIGKILLs at random moments while clients save settings and the
              monitor writes probe rows; the database is checked after each
  memory      mixed load (reads, one save in ten); RSS printed as it goes

Every daemon gets a fresh folder with a database seeded with a loopback
gen_204 URL and gateway 127.0.0.1, a fake `ssh` first on PATH and
CORVANE_LISTEN on a loopback port checked free.
"""
import argparse
import asyncio
import http.client
import http.server
import json
import os
import random
import resource
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FAKE_SSH = """#!/bin/sh
# The router's answers, without a router: the last argument is the command.
for last; do :; done
case "$last" in
  "uci show passwall")
    printf "passwall.cfg=global\\npasswall.cfg.tcp_node='hk1'\\n"
    printf "passwall.hk1=nodes\\npasswall.hk1.remarks='HK'\\npasswall.jp1=nodes\\n" ;;
  *"uci -q get"*) echo hk1 ;;
esac
exit 0
"""

# The daemon's own statement: it only adds what is missing.
CONFIG_TABLE = """CREATE TABLE IF NOT EXISTS config (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
) WITHOUT ROWID;"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Gen204:
    """A gen_204 server on loopback that counts what it answered."""

    def __init__(self):
        outer = self
        self.hits = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.hits += 1
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d/gen_204" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Daemon:
    """One daemon run in its own folder; the folder and database outlive
    restarts of the process."""

    def __init__(self, exe, gen204_url, extra_config=None, nofile=None):
        self.exe = exe
        self.dir = tempfile.mkdtemp(prefix="corvane-soak-")
        self.db = os.path.join(self.dir, "corvane.db")
        self.nofile = nofile
        self.proc = None
        bindir = os.path.join(self.dir, "bin")
        os.mkdir(bindir)
        ssh = os.path.join(bindir, "ssh")
        with open(ssh, "w") as f:
            f.write(FAKE_SSH)
        os.chmod(ssh, 0o755)
        self.path = bindir + os.pathsep + os.environ.get("PATH", "")
        config = {
            "gen204_url": gen204_url,
            "gateway_override": "127.0.0.1",
            "ssh_port": "9",
            "check_interval_min": "60",
            "auto_switch_enabled": "0",
        }
        config.update(extra_config or {})
        con = sqlite3.connect(self.db)
        con.execute(CONFIG_TABLE)
        con.executemany("INSERT OR REPLACE INTO config(key, value) VALUES (?, ?)", config.items())
        con.commit()
        con.close()

    def start(self):
        self.port = free_port()
        env = dict(os.environ, PATH=self.path, HOME=self.dir, CORVANE_DB=self.db,
                   CORVANE_LISTEN="127.0.0.1:%d" % self.port, NO_COLOR="1",
                   CORVANE_LOG="info")
        self.out_path = os.path.join(self.dir, "daemon.out")
        out = open(self.out_path, "ab")
        nofile = self.nofile

        def limits():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, nofile)

        self.proc = subprocess.Popen([self.exe], cwd=self.dir, env=env, stdout=out,
                                     stderr=subprocess.STDOUT, preexec_fn=limits)
        out.close()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("daemon exited at start: " + self.log_tail())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("daemon did not listen: " + self.log_tail())

    def log_tail(self):
        with open(self.out_path, "rb") as f:
            return f.read()[-2000:].decode(errors="replace")

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def request(port, method, path, body=None, timeout=3.0):
    """(status, parsed body or text); raises on a transport failure."""
    con = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        try:
            con.request(method, path, body=data, headers=headers)
            r = con.getresponse()
            raw = r.read()
        except http.client.HTTPException as e:
            raise ConnectionError(str(e)) from e
        try:
            return r.status, json.loads(raw)
        except ValueError:
            return r.status, raw.decode(errors="replace")
    finally:
        con.close()


def pct(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def probe_rows(db, after_id=0):
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True, timeout=10)
    try:
        return con.execute("SELECT id, reachable FROM probe_log WHERE id > ? ORDER BY id",
                           (after_id,)).fetchall()
    finally:
        con.close()


# ---- slow clients -----------------------------------------------------------

async def slow_clients(port, count, stop, counters):
    """`count` connections that trickle a request head a byte at a time and
    never finish it; a closed one comes back."""

    async def one(i):
        await asyncio.sleep(random.random() * 2)
        while not stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
            except OSError:
                counters["connect_errors"] += 1
                await asyncio.sleep(0.5)
                continue
            counters["connects"] += 1
            head = b"GET /api/status HTTP/1.1\r\nHost: soak\r\nX-Slow-%d: " % i
            try:
                writer.write(head)
                while not stop.is_set():
                    await asyncio.sleep(1 + random.random())
                    writer.write(b"a")
                    await writer.drain()
                    if reader.at_eof():
                        break
            except (OSError, ConnectionError):
                pass
            counters["closed"] += 1
            writer.close()
            await asyncio.sleep(0.2)

    await asyncio.gather(*(one(i) for i in range(count)))


def run_slow(exe, seconds, clients, nofile, label):
    gen = Gen204()
    d = Daemon(exe, gen.url, nofile=nofile)
    ok = True
    try:
        d.start()
        before = max([r[0] for r in probe_rows(d.db)] or [0])
        stop = threading.Event()
        counters = {"connects": 0, "connect_errors": 0, "closed": 0}
        loop = asyncio.new_event_loop()
        slow = threading.Thread(target=lambda: loop.run_until_complete(
            slow_clients(d.port, clients, stop, counters)), daemon=True)
        slow.start()
        time.sleep(3)  # let the slow clients pile up

        def kicker():
            while not stop.is_set():
                try:
                    request(d.port, "POST", "/api/check-now", timeout=2)
                except OSError:
                    pass
                stop.wait(2)

        kick = threading.Thread(target=kicker, daemon=True)
        kick.start()
        latencies, failures, asked = [], 0, 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            t0 = time.monotonic()
            asked += 1
            try:
                status, _ = request(d.port, "GET", "/api/status", timeout=2)
                if status == 200:
                    latencies.append((time.monotonic() - t0) * 1000)
                else:
                    failures += 1
            except OSError:
                failures += 1
            time.sleep(max(0, 0.1 - (time.monotonic() - t0)))
        stop.set()
        kick.join()
        slow.join(10)
        rows = probe_rows(d.db, before)
        unreachable = sum(1 for _, r in rows if not r)
        alive = d.proc.poll() is None
        print("slow clients, %s: %d clients (%d connects, %d connect errors), %d status asks: "
              "p50 %.1f ms, p99 %.1f ms, max %.1f ms, %d failed; probe rows %d, unreachable %d%s"
              % (label, clients, counters["connects"], counters["connect_errors"], asked,
                 pct(latencies, 50), pct(latencies, 99), max(latencies or [float("nan")]),
                 failures, len(rows), unreachable, "" if alive else "; DAEMON DIED"))
        ok = failures == 0 and unreachable == 0 and len(rows) > 0 and alive
    finally:
        d.stop()
        gen.close()
        d.remove()
    return ok


# ---- durability -------------------------------------------------------------

def settings_of(k, gen_url):
    """A full save whose five varying fields all say k."""
    return {"check_interval_min": 60, "fail_threshold": 2, "cooldown_min": 10 + k,
            "ssh_port": 9, "ssh_user": "u%d" % k, "ssh_auth_mode": "system_key",
            "ssh_password": None, "ssh_key_path": "k%d" % k, "gateway_override": "127.0.0.1",
            "gen204_url": gen_url, "candidate_nodes": ["n%da" % k, "n%db" % k],
            "auto_switch_enabled": False, "push_url": "", "push_interval_min": 15 + k,
            "listen_addr": None}


def saved_generation(db):
    """The k every varying stored field names (a set of one when whole)."""
    con = sqlite3.connect(db, timeout=10)
    try:
        integrity = con.execute("PRAGMA integrity_check").fetchone()[0]
        cfg = dict(con.execute("SELECT key, value FROM config").fetchall())
        ids = {r[0] for r in con.execute("SELECT id FROM probe_log")}
    finally:
        con.close()
    ks = set()
    try:
        ks.add(int(cfg["cooldown_min"]) - 10)
        ks.add(int(cfg["push_interval_min"]) - 15)
        ks.add(int(cfg["ssh_user"][1:]))
        ks.add(int(cfg["ssh_key_path"][1:]))
        nodes = json.loads(cfg["candidate_nodes"])
        ks.update(int(n[1:-1]) for n in nodes)
    except (KeyError, ValueError, IndexError):
        ks.add(-1)  # the seed (k = 0 never saved) or unreadable
    return integrity, ks, ids


def run_durability(exe, kills, seed):
    rng = random.Random(seed)
    gen = Gen204()
    d = Daemon(exe, gen.url)
    problems = []
    k = 0
    acked_k = None       # the last save answered 200
    inflight = set()     # saves sent, not answered
    acked_probes = set()
    restarts = []
    saves_acked = 0
    try:
        for round_ in range(kills):
            t0 = time.monotonic()
            d.start()
            restarts.append(time.monotonic() - t0)
            stop = threading.Event()
            lock = threading.Lock()

            def saver():
                nonlocal k, acked_k, saves_acked
                while not stop.is_set():
                    with lock:
                        k += 1
                        mine = k
                        inflight.add(mine)
                    try:
                        status, _ = request(d.port, "POST", "/api/settings",
                                            settings_of(mine, gen.url), timeout=5)
                    except OSError:
                        return  # killed: it stays in flight
                    with lock:
                        inflight.discard(mine)
                        if status == 200:
                            acked_k = mine
                            saves_acked += 1

            def prober():
                while not stop.is_set():
                    try:
                        request(d.port, "POST", "/api/check-now", timeout=5)
                        status, body = request(d.port, "GET", "/api/history?days=1", timeout=5)
                    except OSError:
                        return
                    if status == 200:
                        with lock:
                            acked_probes.update(p["id"] for p in body["probes"])
                    stop.wait(0.02)

            threads = [threading.Thread(target=saver), threading.Thread(target=prober)]
            for t in threads:
                t.start()
            time.sleep(rng.uniform(0.05, 1.0))
            d.kill()
            stop.set()
            for t in threads:
                t.join()
            integrity, ks, ids = saved_generation(d.db)
            if integrity != "ok":
                problems.append("round %d: integrity_check: %s" % (round_, integrity))
            if len(ks) != 1:
                problems.append("round %d: a torn save: fields from saves %s" % (round_, sorted(ks)))
            elif acked_k is not None:
                (got,) = ks
                if got != acked_k and got not in inflight:
                    problems.append("round %d: stored save %d, last acknowledged %d"
                                    % (round_, got, acked_k))
            # Whatever was in flight is now either stored or lost; the next
            # round starts from what is stored.
            if len(ks) == 1 and -1 not in ks:
                acked_k = next(iter(ks))
            inflight.clear()
            lost = acked_probes - ids
            if lost:
                problems.append("round %d: %d acknowledged probe rows lost (e.g. %s)"
                                % (round_, len(lost), sorted(lost)[:5]))
                acked_probes -= lost
        probes = len(probe_rows(d.db))
        print("durability: %d SIGKILLs, %d saves acknowledged, %d probe rows kept "
              "(%d acknowledged), restart to listening p50 %.0f ms max %.0f ms, %d problems"
              % (kills, saves_acked, probes, len(acked_probes),
                 statistics.median(restarts) * 1000, max(restarts) * 1000, len(problems)))
        for p in problems[:20]:
            print("  " + p)
    finally:
        d.stop()
        gen.close()
        d.remove()
    return not problems


# ---- memory -----------------------------------------------------------------

def run_memory(exe, seconds, every):
    gen = Gen204()
    d = Daemon(exe, gen.url)
    try:
        d.start()
        stop = threading.Event()
        counts = {"requests": 0, "failures": 0}
        lock = threading.Lock()
        paths = ["/api/status", "/api/stats", "/api/history", "/api/settings", "/api/nodes", "/"]

        def client(n):
            rng = random.Random(n)
            con = None
            i = 0
            while not stop.is_set():
                i += 1
                try:
                    if con is None:
                        con = http.client.HTTPConnection("127.0.0.1", d.port, timeout=5)
                    if i % 10 == 0:
                        k = rng.randrange(1000)
                        con.request("POST", "/api/settings",
                                    body=json.dumps(settings_of(k, gen.url)),
                                    headers={"Content-Type": "application/json"})
                    else:
                        con.request("GET", rng.choice(paths))
                    r = con.getresponse()
                    r.read()
                    ok = r.status == 200
                except (OSError, http.client.HTTPException):
                    ok = False
                    if con is not None:
                        con.close()
                    con = None
                with lock:
                    counts["requests"] += 1
                    counts["failures"] += 0 if ok else 1

        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        samples = []
        start = time.monotonic()
        for step in range(1, int(seconds / every) + 1):
            time.sleep(max(0, start + step * every - time.monotonic()))
            rss = d.rss_kib()
            samples.append(rss)
            with lock:
                print("memory: %4ds  RSS %7.1f MiB  %8d requests  %d failed"
                      % (step * every, rss / 1024.0, counts["requests"], counts["failures"]),
                      flush=True)
        stop.set()
        for t in threads:
            t.join()
        # Levelled off: the second half grows by under a tenth of the first
        # sample and under 8 MiB.
        half = samples[len(samples) // 2:]
        growth = max(half) - half[0]
        level = growth < max(samples[0] / 10.0, 1024) and growth < 8 * 1024
        print("memory: RSS %.1f -> %.1f MiB, second half grew %.1f MiB: %s"
              % (samples[0] / 1024.0, samples[-1] / 1024.0, growth / 1024.0,
                 "levels off" if level else "STILL GROWING"))
        return level and counts["failures"] == 0
    finally:
        d.stop()
        gen.close()
        d.remove()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--long", action="store_true", help="the long forms")
    ap.add_argument("runs", nargs="*", default=["slow", "durability", "memory"])
    a = ap.parse_args()
    a.exe = os.path.abspath(a.exe)
    # The slow clients need descriptors of their own.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    default_limit = (soft, hard)
    ok = True
    for run in a.runs:
        if run == "slow":
            seconds = 120 if a.long else 15
            for label, limit in (("ulimit -n 1024", (1024, 1024)),
                                 ("default limit %d/%d" % default_limit, default_limit)):
                ok &= run_slow(a.exe, seconds, 2000, limit, label)
        elif run == "durability":
            ok &= run_durability(a.exe, 400 if a.long else 30, seed=1)
        elif run == "memory":
            ok &= run_memory(a.exe, 600 if a.long else 40, 60 if a.long else 5)
        else:
            ap.error("unknown run " + run)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
