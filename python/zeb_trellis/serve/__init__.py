"""``zeb-trellis serve``: an OpenAI-compatible HTTP server over one model, its requests batched continuously.

    protocol.py   the request bodies (pydantic models) and the reply objects, in the OpenAI API's shapes
    request.py    one request's state: its prompt, sampling, tokens and where its events go
    scheduler.py  the batch: requests join and leave between steps, each in a cache slot of its own
    app.py        the FastAPI application: the endpoints and their errors
    guard.py      what every request passes first: the body's size limit and the API key
    server.py     uvicorn on a socket of its own, in the foreground (signals) or in a thread

The HTTP side needs the optional extra ``serve`` (FastAPI and uvicorn); this
package's import does not, so that the command can say what is missing.
"""

EXTRA_MISSING = ("zeb-trellis serve needs the optional extra 'serve' (FastAPI and uvicorn), which is not installed: "
                 "pip install 'zeb-trellis[serve]'")


def extra_installed() -> bool:
    """Whether FastAPI and uvicorn import."""
    try:
        import fastapi  # noqa: F401
        import uvicorn  # noqa: F401
    except ImportError:
        return False
    return True
