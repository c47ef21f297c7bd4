"""zeb-trellis serve on a tiny quantised model: the OpenAI client and raw HTTP against real servers on loopback.

Servers run in threads of this process (``zeb_trellis.serve.server.start``),
except where the command itself is the subject (signals, the missing extra).
"""

import os
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager

import pytest

import tiny_models as tm
from zeb_trellis import cli
from zeb_trellis.serve import extra_installed

if not extra_installed():
    pytest.skip("the optional extra 'serve' (FastAPI, uvicorn) is not installed", allow_module_level=True)
openai = pytest.importorskip("openai", reason="the OpenAI client (a test requirement) is not installed")
httpx = pytest.importorskip("httpx2", reason="httpx2 (the OpenAI client's HTTP library) is not installed")

from zeb_trellis.models.sources import load_model  # noqa: E402
from zeb_trellis.serve.load import Load, run_load  # noqa: E402
from zeb_trellis.serve.server import Options, start  # noqa: E402

NAME = "tiny"
CONTEXT = 512
LONG_CONTEXT = 16384
MAX_BODY = 16 * 1024


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """A tiny model quantised at R = 4 (plain: no calibration), so the steps run the quantised kernels."""
    d = tmp_path_factory.mktemp("serve")
    source = tm.write_hf_folder(d / "hf", context=CONTEXT)
    assert cli.main(["quantize", str(source), "-o", str(d / "q4"), "--bits", "4", "--mode", "plain"]) == 0
    return d / "q4"


@pytest.fixture(scope="module")
def long_folder(tmp_path_factory):
    """The same tiny model with a context long enough that a stream filling it outlasts the requests beside
    it, however fast the machine."""
    d = tmp_path_factory.mktemp("serve-long")
    source = tm.write_hf_folder(d / "hf", context=LONG_CONTEXT)
    assert cli.main(["quantize", str(source), "-o", str(d / "q4"), "--bits", "4", "--mode", "plain"]) == 0
    return d / "q4"


@contextmanager
def serving(folder, **options):
    parts = load_model(folder)
    running = start(parts.decoder(head="int8"), parts.tokenizer, parts.cfg.eos_ids,
                    Options(port=0, name=NAME, log_level="warning", **options))
    try:
        yield running
    finally:
        running.stop()


@pytest.fixture(scope="module")
def server(folder):
    # short prompt chunks, so that prompts here are read in several
    with serving(folder, prefill_chunk=16, max_body=MAX_BODY) as running:
        yield running


def client(url, key="none"):
    return openai.OpenAI(base_url=url + "/v1", api_key=key, max_retries=0, timeout=60)


def health(url):
    return httpx.get(url + "/health", timeout=10).json()


def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def complete(c, prompt, stream=False, chat=False, **kw):
    """(text, finish_reason, usage) of one request, whole or streamed."""
    kw = {"model": NAME, "max_tokens": 16, "temperature": 0, **kw}
    if chat:
        kw["messages"] = [{"role": "user", "content": prompt}]
        call = c.chat.completions.create
    else:
        kw["prompt"] = prompt
        call = c.completions.create
    if not stream:
        r = call(**kw)
        choice = r.choices[0]
        assert r.object == ("chat.completion" if chat else "text_completion")
        assert r.id.startswith("chatcmpl-" if chat else "cmpl-") and r.created > 0 and r.model == NAME
        return (choice.message.content if chat else choice.text), choice.finish_reason, r.usage
    pieces, finish, usage = [], None, None
    for chunk in call(stream=True, stream_options={"include_usage": True}, **kw):
        assert chunk.object == ("chat.completion.chunk" if chat else "text_completion")
        if chunk.usage is not None:
            usage = chunk.usage
        for choice in chunk.choices:
            pieces.append((choice.delta.content if chat else choice.text) or "")
            finish = choice.finish_reason or finish
    return "".join(pieces), finish, usage


@pytest.mark.parametrize("chat", [False, True], ids=["completions", "chat"])
def test_replies_whole_and_streamed(server, folder, chat):
    c = client(server.url)
    assert [m.id for m in c.models.list().data] == [NAME]
    tok = load_model(folder).tokenizer
    prompt = "the cat sat on the mat, and the hat"
    text, finish, usage = complete(c, prompt, chat=chat, max_tokens=24)
    n = len(tok.encode(tok.apply_chat_template([{"role": "user", "content": prompt}]) if chat else prompt))
    assert finish in ("stop", "length") and text
    assert (usage.prompt_tokens, usage.total_tokens) == (n, n + usage.completion_tokens)
    assert 0 < usage.completion_tokens <= 24 and (finish == "length") == (usage.completion_tokens == 24)
    assert complete(c, prompt, stream=True, chat=chat, max_tokens=24) == (text, finish, usage)
    # a stop string ends the text before it, streamed or not
    stop = text[len(text) // 2:len(text) // 2 + 2]
    for stream in (False, True):
        cut, why, _ = complete(c, prompt, stream=stream, chat=chat, max_tokens=24, stop=[stop, "never"])
        assert (cut, why) == (text[:text.index(stop)], "stop")
    # a seeded request repeats itself
    sampled = [complete(c, prompt, chat=chat, temperature=1.0, top_p=0.9, seed=11)[0] for _ in range(2)]
    assert sampled[0] == sampled[1]


def test_concurrent_clients_get_the_tokens_they_get_alone(server):
    """Greedy requests of several lengths, prompts of one to several chunks, side by side: each gets exactly
    what it gets alone, whole or streamed."""
    c = client(server.url)
    jobs = [(f"{'the hat in the cat ' * (i * 3)}{i}", i % 2 == 1, 20 + 7 * i) for i in range(8)]
    alone = [complete(c, prompt, max_tokens=n) for prompt, _, n in jobs]
    start_together = threading.Barrier(len(jobs))

    def run(job):
        prompt, stream, n = job
        start_together.wait()
        return complete(client(server.url), prompt, stream=stream, max_tokens=n)

    with ThreadPoolExecutor(len(jobs)) as pool:
        together = list(pool.map(run, jobs))
    assert together == alone
    assert health(server.url)["largest_batch"] > 1


@pytest.mark.parametrize("chat", [False, True])
def test_a_load_run_counts_every_request_and_its_tokens(server, chat):
    """The load client (scripts/load.py, the benchmark's serving rows): every request of the run ends, and
    the tokens it counts are those the server reports, here max_tokens each (the greedy text of this prompt
    does not stop early, as its request alone shows)."""
    n = 6
    alone = complete(client(server.url), "the cat in the hat", chat=chat, max_tokens=n)
    assert alone[1] == "length"
    run = run_load(server.url, Load(clients=3, requests=7, max_tokens=n, prompt="the cat in the hat", chat=chat))
    assert len(run.outcomes) == 7 and run.good == run.outcomes
    assert sum(o.tokens for o in run.outcomes) == 7 * n
    assert all(o.first_token_s is not None and 0 < o.first_token_s <= o.seconds for o in run.outcomes)
    assert run.tokens_per_s == pytest.approx(7 * n / run.wall)


def test_the_benchmarks_serving_rows(folder):
    """The command serving the folder in a process of its own, clients in this one."""
    from zeb_trellis.bench_serving import serving_rows  # noqa: E402  (a program: only this test runs it)
    rows = serving_rows(folder, 2, clients=(1, 3), max_tokens=4, rounds=1)
    assert [r[0] for r in rows] == [1, 3] and rows[0][2] == "1.00"
    assert all(r[1] > 0 for r in rows)


def test_a_full_queue_is_503_and_a_gone_client_frees_its_slot(long_folder):
    """One slot, a queue of one: a long stream holds the slot, a second request waits, a third is turned away;
    when the first client goes, the waiting request runs in the freed slot long before the first would have
    ended."""
    with serving(long_folder, max_batch=1, max_queue=1) as running:
        url = running.url
        body = {"model": NAME, "prompt": "the cat", "max_tokens": LONG_CONTEXT - 16, "temperature": 0,
                "stream": True}
        with httpx.Client(timeout=60) as h:
            with h.stream("POST", url + "/v1/completions", json=body) as first:
                lines = first.iter_lines()
                assert next(line for line in lines if line.startswith("data:"))
                waiting = ThreadPoolExecutor(1).submit(
                    lambda: client(url).completions.create(model=NAME, prompt="the hat", max_tokens=4))
                wait_for(lambda: health(url)["waiting"] == 1)
                r = httpx.post(url + "/v1/completions", json={**body, "stream": False}, timeout=10)
                assert r.status_code == 503 and int(r.headers["retry-after"]) > 0
                assert r.json()["error"]["code"] == "queue_full"
                gone = time.monotonic()
            assert waiting.result(timeout=30).usage.completion_tokens >= 1
            assert time.monotonic() - gone < 10
        # every page back in the pool too
        wait_for(lambda: (lambda h: h | {"largest_batch": 1} == {
            "status": "ok", "slots": 1, "active": 0, "waiting": 0, "largest_batch": 1, "kv_pages": h["kv_pages"],
            "kv_pages_free": h["kv_pages"]})(health(url)))


# (text generated token by token, stop strings, what is handed out as the tokens come, and with the rest)
TEXTS = [
    ("the cat sat", (), "the cat sat", "the cat sat"),
    ("the cat sat", ("cat",), "the ", "the "),
    ("the cat sat", ("t s", "xyz"), "the ca", "the ca"),
    ("the cat sat", ("at", "e c"), "th", "th"),
    ("the cat sat", ("sat!",), "the cat ", "the cat sat"),   # held back while it may begin a stop string
    ("caf\u00e9 au lait", ("au",), "caf\u00e9 ", "caf\u00e9 "),    # two byte tokens make one character
]


@pytest.mark.parametrize("text,stop,sent,whole", TEXTS)
def test_text_comes_in_whole_characters_cut_at_stop_strings(folder, text, stop, sent, whole):
    from zeb_trellis.models.text_stream import TextStream

    tok = load_model(folder).tokenizer
    stream = TextStream(tok, stop)
    pieces = [stream.push(t) for t in tok.encode(text)]
    assert all("\ufffd" not in p for p in pieces) and "".join(pieces) == sent
    assert sent + stream.flush() == whole and stream.stopped == (whole != text)


def post(url, path, body=None, content=None, headers=None):
    return httpx.post(url + path, json=body, content=content, headers=headers, timeout=30)


GOOD = {"model": NAME, "prompt": "the cat", "max_tokens": 2}
CHAT = {"model": NAME, "messages": [{"role": "user", "content": "hi"}], "max_tokens": 2}
JSON = {"content-type": "application/json"}

# (name, path, body or raw bytes, status, param named in the error)
BAD = [
    ("malformed JSON", "/v1/completions", b'{"prompt": "a",', 400, None),
    ("not an object", "/v1/completions", b'["the cat"]', 400, None),
    ("no prompt", "/v1/completions", {"model": NAME}, 400, "prompt"),
    ("prompt a number", "/v1/completions", {**GOOD, "prompt": 5}, 400, "prompt"),
    ("max_tokens a string", "/v1/completions", {**GOOD, "max_tokens": "5"}, 400, "max_tokens"),
    ("max_tokens a float", "/v1/completions", {**GOOD, "max_tokens": 5.0}, 400, "max_tokens"),
    ("max_tokens 0", "/v1/completions", {**GOOD, "max_tokens": 0}, 400, "max_tokens"),
    ("max_tokens negative", "/v1/chat/completions", {**CHAT, "max_tokens": -3}, 400, "max_tokens"),
    ("max_tokens past the context", "/v1/completions", {**GOOD, "max_tokens": CONTEXT}, 400, "max_tokens"),
    ("prompt past the context", "/v1/completions", {**GOOD, "prompt": "a " * CONTEXT}, 400, "prompt"),
    ("messages past the context", "/v1/chat/completions",
     {**CHAT, "messages": [{"role": "user", "content": "a " * CONTEXT}]}, 400, "messages"),
    ("empty prompt", "/v1/completions", {**GOOD, "prompt": ""}, 400, "prompt"),
    ("a lone surrogate", "/v1/completions", b'{"prompt": "a\\ud800b"}', 400, "prompt"),
    ("a lone surrogate, chat", "/v1/chat/completions", b'{"messages": [{"role": "user", "content": "\\ud800"}]}', 400,
     "messages"),
    ("temperature a string", "/v1/completions", {**GOOD, "temperature": "hot"}, 400, "temperature"),
    ("temperature too high", "/v1/completions", {**GOOD, "temperature": 9}, 400, "temperature"),
    ("top_p 0", "/v1/completions", {**GOOD, "top_p": 0}, 400, "top_p"),
    ("stream a string", "/v1/completions", {**GOOD, "stream": "yes"}, 400, "stream"),
    ("seed a string", "/v1/completions", {**GOOD, "seed": "7"}, 400, "seed"),
    ("stop a number", "/v1/completions", {**GOOD, "stop": 3}, 400, "stop"),
    ("five stop strings", "/v1/completions", {**GOOD, "stop": list("abcde")}, 400, "stop"),
    ("two choices", "/v1/completions", {**GOOD, "n": 2}, 400, "n"),
    ("messages not a list", "/v1/chat/completions", {**CHAT, "messages": "hi"}, 400, "messages"),
    ("no messages", "/v1/chat/completions", {**CHAT, "messages": []}, 400, "messages"),
    ("message without a role", "/v1/chat/completions", {**CHAT, "messages": [{"content": "hi"}]}, 400,
     "messages.0.role"),
    ("an image", "/v1/chat/completions",
     {**CHAT, "messages": [{"role": "user", "content": [{"type": "image_url", "image_url": {"url": "x"}}]}]}, 400,
     None),
    ("unknown model", "/v1/completions", {**GOOD, "model": "gpt-5"}, 404, "model"),
    ("unknown model, chat", "/v1/chat/completions", {**CHAT, "model": "gpt-5"}, 404, "model"),
    ("body too large", "/v1/completions", {**GOOD, "prompt": "a" * MAX_BODY}, 413, None),
    ("body too large, chunked", "/v1/completions", iter([b'{"prompt": "', b"a" * MAX_BODY, b'"}']), 413, None),
    ("no such path", "/v1/embeddings", GOOD, 404, None),
]


@pytest.mark.parametrize("name,path,body,status,param", BAD, ids=[b[0] for b in BAD])
def test_bad_requests_get_openai_errors(server, name, path, body, status, param):
    raw = not isinstance(body, dict)
    r = post(server.url, path, None if raw else body, body if raw else None, JSON if raw else None)
    assert r.status_code == status, r.text
    error = r.json()["error"]
    assert set(error) == {"message", "type", "param", "code"} and error["message"]
    if param is not None:
        assert error["param"] == param


def test_good_requests_after_the_bad_ones(server):
    """Fields the server does not know are ignored; text parts of a message are read; the server lives on."""
    r = post(server.url, "/v1/completions", {**GOOD, "logit_bias": {"5": 1}, "user": "me", "n": 1})
    assert r.status_code == 200 and r.json()["usage"]["completion_tokens"] >= 1
    parts = {**CHAT, "messages": [{"role": "user", "content": [{"type": "text", "text": "hi"}]}], "extra": [1]}
    assert post(server.url, "/v1/chat/completions", parts).status_code == 200
    assert health(server.url)["status"] == "ok"


def test_api_key(folder):
    with serving(folder, api_key="s3cret") as running:
        url = running.url
        for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "s3cret"}):
            r = post(url, "/v1/completions", GOOD, headers=headers)
            assert r.status_code == 401 and r.json()["error"]["code"] == "invalid_api_key"
        with pytest.raises(openai.AuthenticationError):
            client(url, "wrong").models.list()
        assert complete(client(url, "s3cret"), "the cat", max_tokens=3)[2].completion_tokens >= 1
        assert health(url)["status"] == "ok"   # the health check needs no key


def serve_command(folder, *args):
    """The zeb-trellis serve command in a process of its own; (process, URL) once it serves."""
    proc = subprocess.Popen([sys.executable, "-m", "zeb_trellis.cli", "serve", str(folder), "--port", "0",
                             "--threads", "1", "--name", NAME, *args], stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        if " on http://" in line:
            return proc, line.split(" on ")[1].split()[0]
    raise AssertionError(f"the server did not start (exit code {proc.wait()})")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_signal_ends_the_streams_and_the_server(folder, sig):
    proc, url = serve_command(folder)
    try:
        with httpx.stream("POST", url + "/v1/completions", timeout=30,
                          json={"model": NAME, "prompt": "the", "max_tokens": CONTEXT - 8, "stream": True}) as r:
            lines = r.iter_lines()
            assert next(line for line in lines if line.startswith("data:"))
            proc.send_signal(sig)
            rest = [line for line in lines if line.startswith("data:")]
        assert rest[-1] == "data: [DONE]" and "shutting down" in rest[-2]
        assert proc.wait(timeout=30) == 0
    finally:
        proc.kill()
        proc.wait()


def test_a_model_split_by_layers_serves_from_the_first_process(folder, server):
    """zeb-trellis serve under torchrun on two processes, each holding one of the two layers: the same greedy
    replies as one process, several at once, and SIGTERM ends both."""
    from worker_runs import free_port

    cmd = [sys.executable, "-m", "torch.distributed.run", "--nproc-per-node", "2", "--master-port", str(free_port()),
           "-m", "zeb_trellis.cli", "serve", str(folder), "--port", "0", "--threads", "1", "--name", NAME,
           "--prefill-chunk", "16"]   # the chunks of the one-process server it is compared with
    proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, text=True, env=dict(os.environ, GLOO_SOCKET_IFNAME="lo"))
    try:
        log = []
        for line in proc.stderr:
            log.append(line)
            if " on http://" in line:
                url = line.split(" on ")[1].split()[0]
                break
        else:
            raise AssertionError(f"the server did not start (exit code {proc.wait()}):\n{''.join(log)}")
        assert any("split over 2 processes by layers: layers 0-0 on process 0, layers 1-1 on process 1" in line
                   for line in log), log
        prompts = [f"{'the hat in the cat ' * i}{i}" for i in range(4)]
        alone = [complete(client(server.url), p, max_tokens=12) for p in prompts]
        with ThreadPoolExecutor(len(prompts)) as pool:
            split = list(pool.map(lambda p: complete(client(url), p, max_tokens=12, stream=True), prompts))
        assert split == alone
        proc.send_signal(signal.SIGTERM)   # torchrun passes it on to both processes
        proc.wait(timeout=60)
        rest = proc.stderr.read()
        # both end by themselves (torchrun reports the signal it got in its own way)
        assert "[rank" not in rest and "Exception in thread" not in rest and "failed (exitcode" not in rest, rest
    finally:
        proc.kill()
        proc.wait()


def test_without_the_extra_the_command_names_it(folder):
    code = ("import sys; sys.modules['fastapi'] = None; from zeb_trellis import cli; "
            f"sys.exit(cli.main(['serve', {str(folder)!r}]))")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode != 0 and "optional extra 'serve'" in proc.stderr and "Traceback" not in proc.stderr


def test_no_generated_request_is_a_server_error(folder):
    """Requests schemathesis makes from the server's own OpenAPI document, valid and not: never a 500."""
    schemathesis = pytest.importorskip("schemathesis", reason="schemathesis (a test requirement) is not installed")
    from hypothesis import HealthCheck, Phase, given, seed, settings
    from schemathesis import GenerationMode

    # a short context keeps every accepted request short
    with serving(folder, context=24) as running:
        schema = schemathesis.openapi.from_url(running.url + "/openapi.json")
        for result in schema.get_all_operations():
            operation = result.ok()
            # only the request bodies have anything to get wrong
            negative = (GenerationMode.NEGATIVE,) if operation.method.upper() == "POST" else ()
            for mode in (GenerationMode.POSITIVE, *negative):

                # seeded as the other fuzzers are: ZEB_FUZZ_SEED=N runs another draw
                @seed(int(os.environ.get("ZEB_FUZZ_SEED", "0")))
                @settings(max_examples=15, deadline=None, database=None, phases=[Phase.generate],
                          suppress_health_check=list(HealthCheck))
                @given(case=operation.as_strategy(generation_mode=mode))
                def check(case):
                    response = case.call(base_url=running.url, timeout=30)
                    assert response.status_code < 500, (case.as_curl_command(), response.text)

                check()


def test_a_request_the_key_value_pages_cannot_hold_is_refused_and_the_next_served(folder):
    """A pool of 4 pages (64 positions) for two slots: a request that needs more is a 400 naming the context
    limit, with OpenAI's code, before it takes a slot; the requests after it are served."""
    with serving(folder, max_batch=2, kv_pages=4) as running:
        url = running.url
        assert health(url)["kv_pages"] == 4
        r = post(url, "/v1/completions", {**GOOD, "max_tokens": 100})
        assert r.status_code == 400
        error = r.json()["error"]
        assert error["code"] == "context_length_exceeded" and error["param"] == "max_tokens"
        assert "context of 64 (all that the server's key/value cache holds: 4 pages of 16 positions" in \
            error["message"]
        r = post(url, "/v1/completions", {**GOOD, "max_tokens": 40})
        assert r.status_code == 200 and r.json()["usage"]["completion_tokens"] == 40
        assert health(url)["kv_pages_free"] == 4


def test_a_request_finding_no_free_page_ends_with_an_error_and_the_others_run(folder):
    """Two requests that each fit the pool but not together: stepped by hand, the one that needs a page when
    none is free ends with an error event (its pages back in the pool), the other completes, and a third runs
    after them."""
    # here, not at the top: the scheduler's module imports the extra "serve", which the file may lack
    from zeb_trellis.models.text_stream import TextStream
    from zeb_trellis.serve.request import Job, Sampling
    from zeb_trellis.serve.scheduler import Limits, Scheduler

    parts = load_model(folder)
    scheduler = Scheduler(parts.decoder(head="int8"), [], Limits(max_batch=2, kv_pages=4))
    events = {}

    def job(name, prompt, max_tokens):
        events[name] = []
        return Job(prompt, Sampling(max_tokens, temperature=0), events[name].append, TextStream(parts.tokenizer))

    first, second = job("first", [5, 6, 7], 40), job("second", [8, 9], 40)
    for j in (first, second):
        scheduler.submit(j)
    with scheduler._cond:
        scheduler._admit()
    while scheduler._running:
        scheduler.step()
    ended = {name: e[-1] for name, e in events.items()}
    # both hold two pages at position 16; the first, a position ahead, needs a third first
    assert ended["first"].error.startswith("the key/value cache is full: its 4 pages of 16 positions")
    assert ended["second"].finish_reason == "length" and ended["second"].completion_tokens == 40
    assert scheduler.pages.free_pages == 4
    third = job("third", [8, 9], 40)
    scheduler.submit(third)
    with scheduler._cond:
        scheduler._admit()
    while scheduler._running:
        scheduler.step()
    assert [e.text for e in events["third"]] == [e.text for e in events["second"]]
