#!/usr/bin/env python3
"""Report and log-compression figures on synthetic page-load logs.

Builds bench/report_bench (optimised, no sanitizers) in build-bench/, then:
  1. a 20,000-row log with 20 KB pages: the report's render time beside
     sqlite3 dumping the same table, and the render's peak RSS;
  2. a 1 GB log: the peak RSS of compressing it (the pauses between pieces
     make this take several minutes).
Usage: bench/run_report_bench.py [--rows N] [--skip-compress] [--compress-gb X]
"""
import argparse
import json
import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")
TABLE = ("CREATE TABLE pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
         "statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, "
         "requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);")
WORDS = ("the a grumbling snark hills pier market gate you fight attack hit miss lose gain meat potion scroll "
         "muscle moxie mysticality dark misty seaside ridge <b> </b> <td> </td> <tr> </tr> <br> &nbsp;").split()


def build():
    for args in (["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DBRIMVANE_TESTS=OFF",
                  "-DBRIMVANE_BENCH=ON"],
                 ["cmake", "--build", BUILD, "-j8", "--target", "report_bench"]):
        done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            sys.exit(done.stdout)
    return os.path.join(BUILD, "bench", "report_bench")


def status(turns, day, stats, zone, container):
    body = {"name": "Benchmarker", "pwd": "0123456789abcdef", "turnsthisrun": turns, "daysthisrun": day,
            "rawmuscle": stats[0], "rawmysticality": stats[1], "rawmoxie": stats[2],
            "lastadv": {"name": zone, "container": container},
            "effects": {str(i): ["Effect %d" % i, i * 3, "icon%d" % i] for i in range(30)}}
    return json.dumps({"status": body, "inventory": {str(i): i % 7 + 1 for i in range(150)}})


def page_pool(size, count, rng):
    pool = []
    for _ in range(count):
        words = []
        length = 0
        while length < size:
            w = rng.choice(WORDS)
            words.append(w)
            length += len(w) + 1
        pool.append(" ".join(words)[:size])
    return pool


def make_log(path, rows, page_size, pool_size):
    """Rows that each spend a turn; zones change every 10 rows, days every 1000."""
    rng = random.Random(7)
    pool = page_pool(page_size, pool_size, rng)
    db = sqlite3.connect(path)
    db.execute(TABLE)
    stats = [10, 10, 10]
    with db:
        for i in range(rows):
            zone = "Zone %d" % (i // 10 % 37)
            container = "Container %d" % (i // 100 % 5)
            day = i // 1000 + 1
            before = status(i, day, stats, "Earlier", "Earlier")
            stats[i % 3] += 1
            after = status(i + 1, day, stats, zone, container)
            retrieved = ["/fight.php", "/choice.php", "/adventure.php", "/main.php"][i % 4]
            marker = ("<b>You're fighting <span id='monname'>a bench monster %d</span></b>" % (i % 50)
                      if retrieved == "/fight.php" else "")
            page = "<html><body>" + marker + pool[i % pool_size]
            db.execute("INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
                       "requestedurl, parameters, retrievedurl, pagetext) VALUES(?,?,?,?,?,?,?,?,?,?)",
                       ("2026-12-26 12:00:00 UTC", before, after, "[]", "[]", "c0ffee", "/adventure.php?snarfblat=1",
                        None, retrieved, page))
    db.close()


def timed(args, env=None, stdout=subprocess.DEVNULL):
    start = time.monotonic()
    proc = subprocess.Popen(args, env=env, stdout=stdout)
    _, code, usage = os.wait4(proc.pid, 0)
    took = time.monotonic() - start
    if code != 0:
        sys.exit("failed: %s (status %d)" % (" ".join(args), code))
    return took, usage.ru_maxrss  # KiB on Linux


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def render_figures(bench, work, rows):
    path = os.path.join(work, "render.sqlite3")
    make_log(path, rows, 20 * 1024, 200)
    size = os.path.getsize(path)
    warm(path)
    select = min(timed(["sqlite3", path, "SELECT * FROM pageloads;"])[0] for _ in range(2))
    dump = min(timed(["sqlite3", path, ".dump pageloads"])[0] for _ in range(2))
    runs = [timed([bench, "render", path]) for _ in range(3)]
    render = min(t for t, _ in runs)
    rss = max(r for _, r in runs)
    print("render: %d rows, %.0f MB log" % (rows, size / 1e6))
    print("  sqlite3 SELECT * : %.2f s" % select)
    print("  sqlite3 .dump    : %.2f s" % dump)
    print("  report render    : %.2f s  (%.2fx the .dump, %.2fx the SELECT)" % (render, render / dump,
                                                                             render / select))
    print("  render peak RSS  : %.1f MB" % (rss / 1024))
    os.remove(path)


def compress_figures(bench, work, gigabytes):
    base = os.path.join(work, "data")
    logs = os.path.join(base, "logs", "raw")
    os.makedirs(logs)
    path = os.path.join(logs, "Benchmarker-1.ascension-log.sqlite3")
    rows = int(gigabytes * 1e9 / (20 * 1024 + 6000))
    make_log(path, rows, 20 * 1024, 20)
    size = os.path.getsize(path)
    env = dict(os.environ, BRIMVANE_DIRECTORY=base)
    took, rss = timed([bench, "compress", "Benchmarker", "2"], env=env, stdout=None)
    archive = path + ".bz2"
    if os.path.exists(path) or not os.path.exists(archive):
        sys.exit("compression did not leave the archive alone in place of the log")
    print("compress: %.2f GB log -> %.0f MB archive in %.0f s, peak RSS %.1f MB" %
          (size / 1e9, os.path.getsize(archive) / 1e6, took, rss / 1024))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--skip-compress", action="store_true")
    parser.add_argument("--skip-render", action="store_true")
    parser.add_argument("--compress-gb", type=float, default=1.0)
    args = parser.parse_args()
    bench = build()
    with tempfile.TemporaryDirectory(prefix="brimvane-bench-") as work:
        if not args.skip_render:
            render_figures(bench, work, args.rows)
        if not args.skip_compress:
            compress_figures(bench, work, args.compress_gb)


if __name__ == "__main__":
    main()
