#!/usr/bin/python3
"""The runner under a flood, driven by an independent WebSocket server (python3-websockets), not
by our stand-in. Three measures, each against flood_runner (the runner link and the engine
sessions without the window):

  memory      an engine prints N lines (default 1.5 million) while the service reads them at a
              limited rate: the runner's peak and final resident memory, whether every line
              arrived, and the heartbeats it sent meanwhile;
  reenroll    during such a flood the runner is re-enrolled (SIGUSR1): the time until its new
              connection opens;
  deaf        an engine that stops reading is sent 40 lines of 64 KiB: the time until an
              unrelated request is answered, and the heartbeats in the next 20 seconds.

  flood.py FLOOD_RUNNER FAKE_AGENT [--lines N] [--rate LINES_PER_SECOND]

Prints one JSON object with the figures. Needs python3-websockets (apt) and /usr/bin/python3.
"""

import argparse
import asyncio
import json
import os
import signal
import subprocess
import tempfile
import time

import websockets


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


class Service:
    def __init__(self):
        self.connections = []  # (opened at, queue of texts)
        self.opened = asyncio.Event()
        self.rate = None  # lines per second the service reads, None for as fast as it can

    async def handler(self, ws, path=None):
        queue = asyncio.Queue()
        self.connections.append((time.monotonic(), queue, ws))
        self.opened.set()
        budget_start, taken = time.monotonic(), 0
        try:
            async for text in ws:
                await queue.put((time.monotonic(), text))
                taken += 1
                if self.rate and taken % 500 == 0:
                    ahead = taken / self.rate - (time.monotonic() - budget_start)
                    if ahead > 0:
                        await asyncio.sleep(ahead)
        except websockets.ConnectionClosed:
            pass

    def latest(self):
        return self.connections[-1]

    async def wait_connection(self, count, limit):
        deadline = time.monotonic() + limit
        while len(self.connections) < count:
            self.opened.clear()
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                await asyncio.wait_for(self.opened.wait(), left)
            except asyncio.TimeoutError:
                return None
        return self.connections[count - 1]


async def next_message(queue, match, limit):
    deadline = time.monotonic() + limit
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None, None
        try:
            at, text = await asyncio.wait_for(queue.get(), left)
        except asyncio.TimeoutError:
            return None, None
        message = json.loads(text)
        if match(message):
            return at, message


async def run(args):
    service = Service()
    server = await websockets.serve(service.handler, "127.0.0.1", 0, max_size=None,
                                    ping_interval=None)
    port = server.sockets[0].getsockname()[1]
    project = tempfile.mkdtemp(prefix="tovisk-flood-project-")
    runner = subprocess.Popen([args.runner, f"http://127.0.0.1:{port}/_api", args.agent],
                              stderr=subprocess.DEVNULL)
    figures = {"lines": args.lines, "rate": args.rate}
    try:
        _, queue, ws = await service.wait_connection(1, 20)
        await ws.send(json.dumps({"op": "engine_start", "requestId": "s",
                                  "args": {"engineId": "e1", "cwd": project}}))
        _, started = await next_message(queue, lambda m: m.get("requestId") == "s", 20)
        assert started and started["ok"], started

        # memory: a flood against a slow reader.
        service.rate = args.rate
        base = rss_mib(runner.pid)
        peak, lines, heartbeats = base, 0, []
        await ws.send(json.dumps({"op": "engine_in",
                                  "args": {"engineId": "e1", "line": f"flood {args.lines}"}}))
        began = time.monotonic()
        last_sample = 0.0
        while lines < args.lines:
            _, message = await next_message(queue, lambda m: True, 60)
            if message is None:
                break
            kind = message.get("type")
            lines += kind == "engine_out"
            if kind == "heartbeat":
                heartbeats.append(round(time.monotonic() - began, 1))
            if time.monotonic() - last_sample > 0.25:
                peak, last_sample = max(peak, rss_mib(runner.pid)), time.monotonic()
        figures["memory"] = {"rss_before_mib": round(base, 1), "rss_peak_mib": round(peak, 1),
                             "rss_after_mib": round(rss_mib(runner.pid), 1),
                             "lines_received": lines, "seconds": round(time.monotonic() - began, 1),
                             "heartbeats_during_flood": len(heartbeats),
                             "heartbeat_seconds": heartbeats}

        # reenroll: the same flood, and a re-enrollment three seconds into it.
        await ws.send(json.dumps({"op": "engine_in",
                                  "args": {"engineId": "e1", "line": f"flood {args.lines}"}}))
        await asyncio.sleep(3)
        asked = time.monotonic()
        runner.send_signal(signal.SIGUSR1)
        second = await service.wait_connection(2, 60)
        figures["reenroll"] = {"reconnect_ms": round((second[0] - asked) * 1000)
                               if second else "none within 60 s"}
        service.rate = None
        if not second:
            return figures
        _, queue, ws = second

        # deaf: an engine that stops reading, then 40 lines of 64 KiB for it.
        await ws.send(json.dumps({"op": "engine_start", "requestId": "s2",
                                  "args": {"engineId": "e2", "cwd": tempfile.mkdtemp()}}))
        _, started = await next_message(queue, lambda m: m.get("requestId") == "s2", 20)
        assert started and started["ok"], started
        await ws.send(json.dumps({"op": "engine_in", "args": {"engineId": "e2",
                                                               "line": "stall"}}))
        await next_message(queue, lambda m: m.get("line") == "stalled", 20)
        big = "y" * 65536
        for i in range(40):
            await ws.send(json.dumps({"op": "engine_in", "requestId": f"in{i}",
                                      "args": {"engineId": "e2", "line": big}}))
        sent = time.monotonic()
        await ws.send(json.dumps({"op": "engine_stop", "requestId": "probe",
                                  "args": {"engineId": "none"}}))
        at, answer = await next_message(queue, lambda m: m.get("requestId") == "probe", 20)
        heartbeats = 0
        window_end = sent + 20
        while time.monotonic() < window_end:
            _, message = await next_message(queue, lambda m: m.get("type") == "heartbeat",
                                            window_end - time.monotonic())
            heartbeats += message is not None
        figures["deaf"] = {"answer_ms": round((at - sent) * 1000) if answer else
                           "none within 20 s", "heartbeats_in_20_s": heartbeats}
        return figures
    finally:
        runner.kill()
        runner.wait()
        server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runner")
    parser.add_argument("agent")
    parser.add_argument("--lines", type=int, default=1_500_000)
    parser.add_argument("--rate", type=int, default=50_000)
    args = parser.parse_args()
    print(json.dumps(asyncio.run(run(args)), indent=1))


if __name__ == "__main__":
    main()
