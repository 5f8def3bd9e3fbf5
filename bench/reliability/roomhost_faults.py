#!/usr/bin/env python3
"""roomhost under two operator faults, measured from outside (loopback only):

  members  50 members that never read keep asking "#user" and sending chat texts in a room of 400
           (reconnecting and rejoining whenever they are dropped) for SECONDS; roomhost's RSS each second
           and the delay of a talker's frames at reading members, before and during the flood.
  lock     another program holds BEGIN EXCLUSIVE on Web.mdb (rollback journal) for 10 s while browsers
           ask for room pages; the longest gap in a talker's frames at a member (sent every 20 ms).

    bench/reliability/roomhost_faults.py members|lock [--bin build/bin] [--seconds 60]
"""
import argparse, os, random, selectors, shutil, socket, sqlite3, statistics, struct, subprocess, sys
import tempfile, threading, time

def free_port():
    while True:
        p = random.randint(20000, 32000)
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", p)); s.close(); return p
        except OSError:
            s.close()

def start_roomhost(bindir, maxnum=500, journal="delete"):
    d = tempfile.mkdtemp(prefix="rh-faults-")
    os.makedirs(d + "/DataBase"); os.makedirs(d + "/Web")
    src = os.path.join(bindir, "..", "share", "catalogue", "Web.mdb")
    shutil.copy(src, d + "/DataBase/Web.mdb")
    db = sqlite3.connect(d + "/DataBase/Web.mdb")
    db.execute("pragma journal_mode=%s" % journal)
    db.execute("update room set maxnum=?", (maxnum,))
    db.commit(); db.close()
    with open(d + "/Web/room.htm", "w") as f:
        f.write("<!--roomtypeimage--><!--roomdata-->")
    with open(d + "/Web/main.htm", "w") as f:
        f.write("<!--roomname--><!--maxnum-->")
    web, voice = free_port(), free_port()
    with open(d + "/config.ini", "w") as f:
        f.write("[Data]\r\nPassword=\r\n[Web]\r\nPort=%d\r\nDataport=%d\r\nDefaultPage=room.htm\r\n"
                "DataHostIP=127.0.0.1\r\n" % (web, voice))
    p = subprocess.Popen([os.path.join(bindir, "roomhost"), "--dir", d, "--headless"],
                         stdout=subprocess.DEVNULL, stderr=open(d + "/stderr.log", "wb"))
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", voice), 0.2).close(); break
        except OSError:
            time.sleep(0.05)
    return p, d, web, voice

def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1

def join(port, room, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.connect(("127.0.0.1", port))
    s.sendall(b"#room%d" % room)
    return s

def read_reply(s):
    buf = b""
    s.settimeout(5)
    while not buf.endswith(b"\r\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        buf += chunk
    s.settimeout(None)
    return buf

MAGIC = b"RHFB"

def frame(seq):
    head = MAGIC + struct.pack("<Id", seq, time.monotonic())
    return head + bytes([0x80 | (i % 100) for i in range(325 - len(head))])

class Receivers:
    """Reads every member socket (the talker's too: it gets the texts) and records the delay of each talker frame it finds."""
    def __init__(self, socks):
        self.sel = selectors.DefaultSelector()
        self.buf = {}
        for s in socks:
            s.setblocking(False)
            self.sel.register(s, selectors.EVENT_READ)
            self.buf[s] = b""
        self.delays = []  # (arrival time, delay seconds)
        self.last_seen = {}
        self.stop = False
    def run(self):
        while not self.stop:
            for key, _ in self.sel.select(0.05):
                s = key.fileobj
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                if not data:
                    self.sel.unregister(s); continue
                b = self.buf[s] + data
                now = time.monotonic()
                while True:
                    i = b.find(MAGIC)
                    if i < 0 or len(b) - i < 325:
                        b = b[i:] if i >= 0 else b[-3:]
                        break
                    seq, sent = struct.unpack("<Id", b[i + 4:i + 16])
                    self.delays.append((now, now - sent))
                    b = b[i + 325:]
                self.buf[s] = b

def pct(values, q):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]

def members(args):
    p, d, web, voice = start_roomhost(args.bin)
    try:
        talker = join(voice, 1); read_reply(talker)
        readers = []
        for _ in range(349):
            s = join(voice, 1); read_reply(s); readers.append(s)
        rx = Receivers(readers + [talker])
        t = threading.Thread(target=rx.run, daemon=True); t.start()
        stop = threading.Event()
        def talk():
            seq = 0
            while not stop.is_set():
                try:
                    talker.sendall(frame(seq)); seq += 1
                except BlockingIOError:
                    pass
                time.sleep(0.02)
        threading.Thread(target=talk, daemon=True).start()
        rss = []
        def sample(phase, seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                rss.append((phase, rss_kib(p.pid))); time.sleep(1)
        t0 = time.monotonic()
        sample("before", 10)
        t1 = time.monotonic()
        drops = [0]
        def flood(k):
            s = None
            n = 0
            while not stop.is_set():
                try:
                    if s is None:
                        s = join(voice, 1, rcvbuf=4096)
                    # "#user" every 10 ms (a reply of about 2 KB each), a chat text every second.
                    s.sendall(b"x" * 600 if n % 100 == 99 else b"#user")
                    n += 1
                    time.sleep(0.01)
                except OSError:
                    drops[0] += 1
                    if s: s.close()
                    s = None
        floods = [threading.Thread(target=flood, args=(k,), daemon=True) for k in range(50)]
        for f in floods: f.start()
        sample("flood", args.seconds)
        t2 = time.monotonic()
        stop.set(); time.sleep(0.5); rx.stop = True
        before = [dl for (at, dl) in rx.delays if t0 <= at < t1]
        during = [dl for (at, dl) in rx.delays if t1 <= at < t2]
        rb = [r for ph, r in rss if ph == "before"]; rf = [r for ph, r in rss if ph == "flood"]
        print("roomhost %s: room of 400 (349 readers, 1 talker, 50 flooders), %d s flood" % (args.bin, args.seconds))
        print("RSS KiB before: max %d; during flood: first %d max %d last %d" % (max(rb), rf[0], max(rf), rf[-1]))
        print("flooder connections dropped by the server (or refused): %d" % drops[0])
        for name, v in (("before", before), ("during", during)):
            print("frame delay at readers %s: n=%d p50 %.2f ms p99 %.2f ms max %.2f ms" %
                  (name, len(v), 1000 * pct(v, .5), 1000 * pct(v, .99), 1000 * max(v) if v else float("nan")))
    finally:
        if p.poll() is not None:
            print("roomhost ended during the run with status %d; stderr: %s" %
                  (p.returncode, open(d + "/stderr.log", "rb").read()[-300:]))
        p.terminate(); p.wait(); shutil.rmtree(d, ignore_errors=True)

def lock(args):
    p, d, web, voice = start_roomhost(args.bin, maxnum=50)
    try:
        talker = join(voice, 1); read_reply(talker)
        member = join(voice, 1); read_reply(member)
        rx = Receivers([member])
        threading.Thread(target=rx.run, daemon=True).start()
        stop = threading.Event()
        def talk():
            seq = 0
            while not stop.is_set():
                talker.sendall(frame(seq)); seq += 1
                time.sleep(0.02)
        threading.Thread(target=talk, daemon=True).start()
        page_times = []
        def browse(k):
            while not stop.is_set():
                t = time.monotonic()
                try:
                    s = socket.create_connection(("127.0.0.1", web), 30)
                    s.sendall(b"GET /%s?id=%d HTTP/1.1\r\n\r\n" % (b"room.htm" if k % 2 else b"main.htm", 1 + k % 2))
                    while s.recv(65536):
                        pass
                    s.close()
                except OSError:
                    pass
                page_times.append((t, time.monotonic() - t))
                time.sleep(0.05)
        for k in range(4):
            threading.Thread(target=browse, args=(k,), daemon=True).start()
        time.sleep(3)
        locker = subprocess.Popen(["sqlite3", d + "/DataBase/Web.mdb"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        locker.stdin.write("BEGIN EXCLUSIVE;\nupdate room set maxnum=maxnum;\nselect 'locked';\n"); locker.stdin.flush()
        locker.stdout.readline()
        l0 = time.monotonic()
        time.sleep(10)
        locker.stdin.write("COMMIT;\n.quit\n"); locker.stdin.flush(); locker.wait()
        l1 = time.monotonic()
        time.sleep(3)
        stop.set(); time.sleep(0.3); rx.stop = True
        arrivals = sorted(at for at, _ in rx.delays)
        gaps = [(b - a) for a, b in zip(arrivals, arrivals[1:]) if a >= l0 - 0.5 and b <= l1 + 0.5]
        lost_window = [dl for at, dl in rx.delays if l0 <= at <= l1]
        pages = [pt for t, pt in page_times if l0 <= t <= l1]
        print("roomhost %s: BEGIN EXCLUSIVE held 10 s on Web.mdb (rollback journal), 4 browsers" % args.bin)
        print("longest gap between frames at the member while locked: %.1f ms (frames sent every 20 ms)" %
              (1000 * max(gaps) if gaps else float("nan")))
        print("frames received during the lock: %d of about %d; max delay %.1f ms" %
              (len(lost_window), int((l1 - l0) / 0.02), 1000 * max(lost_window) if lost_window else float("nan")))
        print("pages answered during the lock: %d, p50 %.1f ms, max %.1f ms" %
              (len(pages), 1000 * pct(pages, .5), 1000 * max(pages) if pages else float("nan")))
    finally:
        p.terminate(); p.wait(); shutil.rmtree(d, ignore_errors=True)

if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["members", "lock"])
    ap.add_argument("--bin", default="build/bin")
    ap.add_argument("--seconds", type=int, default=60)
    a = ap.parse_args()
    members(a) if a.what == "members" else lock(a)
