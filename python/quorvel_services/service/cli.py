"""The ``serve`` command of ``quorvel-monitor``: its options and its run."""

from __future__ import annotations

import argparse
import logging
import os
import sys

from quorvel_services.service import tokens

__all__ = ["add_arguments", "hash_token", "run_serve"]


def hash_token(token: str) -> str:
    """The value of service.token_hash for `token` (salted, slow to guess at)."""
    return tokens.hash_token(token)


def add_arguments(serve: argparse.ArgumentParser) -> None:
    serve.add_argument("--config", metavar="FILE", help="the service's TOML configuration")
    serve.add_argument(
        "--hash-token",
        action="store_true",
        help="read an API token from standard input and print the token_hash value for the configuration",
    )
    serve.add_argument("--verbose", action="store_true", help="log every request too")
    serve.set_defaults(run=run_serve)


def run_serve(args) -> int:
    """Expected failures (an unusable configuration, an address that cannot
    be listened on) are raised as ValueError and OSError, which
    quorvel-monitor prints as one line (the traceback with --debug)."""
    from quorvel_services.service.config import load_config

    if args.hash_token:
        token = sys.stdin.readline().strip()
        if not token:
            print("quorvel-monitor: error: no token on standard input", file=sys.stderr)
            return 2
        print(hash_token(token))
        return 0
    if not args.config:
        print("quorvel-monitor: error: serve needs --config FILE", file=sys.stderr)
        return 2
    config = load_config(args.config)
    logging.basicConfig(
        level=logging.DEBUG if args.verbose else logging.INFO,
        format="%(asctime)s %(levelname)s %(message)s",
        stream=sys.stderr,
    )
    from quorvel_services.service.runner import serve

    try:
        return serve(config, announce=lambda line: print(line, flush=True))
    except OSError as exc:
        # the socket module's own text repeats the address
        why = os.strerror(exc.errno) if exc.errno else str(exc)
        raise OSError(f"cannot listen on {config.host}:{config.port}: {why}") from exc
