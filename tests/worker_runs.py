"""Running workers in fresh interpreters: their environment, their JSON output, how they ended, and a free
port for a group of them to meet on."""

import json
import os
import socket


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def worker_env(extra, drop=("ZEB_CPU_ISA", "ZEB_TRELLIS_CPU_BATCH_MAX")):
    env = {k: v for k, v in os.environ.items() if k not in drop}
    # Under AddressSanitizer an allocation that cannot be served must fail (torch raises), not abort.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "allocator_may_return_null=1"]))
    env.update(extra)
    return env


def json_lines(text):
    out = []
    for line in text.splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def died(p):
    """How a worker ended abnormally (a signal or an error exit), or None when it finished."""
    if p.returncode < 0:
        return f"killed by signal {-p.returncode}"
    if p.returncode != 0:
        return f"exit code {p.returncode}: {p.stderr[-1500:]}"
    return None
