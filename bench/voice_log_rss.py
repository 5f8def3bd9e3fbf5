#!/usr/bin/env python3
"""RSS of a headless voice after N logins and logouts (one operation log entry each).

Usage: bench/voice_log_rss.py VOICE_BINARY PROGRAM_FOLDER [N]
The folder holds config.ini or voice.db (build/share/management is one). Prints the RSS before and after.
"""
import os, socket, subprocess, sys, time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    binary, folder = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 30000
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    p = subprocess.Popen([binary, "--headless", "--dir", folder, "--port", str(port)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        time.sleep(0.5)
        before = rss_kib(p.pid)
        for i in range(n):
            c = socket.create_connection(("127.0.0.1", port))
            c.sendall(f"#USERLOGIN#user{i}#10.0.0.1#4000#1".encode())
            # The login is one read of its own; the close is the logout.
            time.sleep(0.0005)
            c.close()
        time.sleep(2)
        after = rss_kib(p.pid)
        print(f"{binary}: {n} logins and logouts ({2 * n} log entries): RSS {before} KiB -> {after} KiB "
              f"(+{after - before} KiB)")
    finally:
        p.terminate()
        p.wait()


if __name__ == "__main__":
    main()
