"""`quorvel-monitor serve`: the online monitoring service (scheduler, alarms,
JSON API and dashboard); the service itself is quorvel_services.service."""

from __future__ import annotations

import logging
import os
import sys

from quorvel_services.cli import common


def register(commands) -> None:
    serve = common.add_command(
        commands,
        "serve",
        help="run the monitoring service: every model scored each period, alarms, JSON API and dashboard",
        description="Score each configured model every period on its newest samples (catching up after "
        "downtime), keep the results, gaps and alarms in the results store, and serve the dashboard and the "
        "JSON API. Stops cleanly on SIGTERM or Ctrl-C.",
    )
    serve.add_argument("--config", metavar="FILE", help="the service's TOML configuration")
    serve.add_argument(
        "--hash-token",
        action="store_true",
        help="read an API token from standard input and print the token_hash value for the configuration",
    )
    serve.add_argument("--verbose", action="store_true", help="log every request too")
    replay = serve.add_argument_group("replaying past history")
    replay.add_argument(
        "--replay",
        metavar="START",
        help='run the service over the past from START ("YYYY-MM-DD HH:MM:SS") on a simulated clock: the alarms, '
        "gaps and page that history gives; models without a configured start start there",
    )
    replay.add_argument("--until", metavar="END", help="where the replay's clock stands still (default: now)")
    replay.add_argument(
        "--speed",
        metavar="X",
        help="how many times faster than real time the replay's clock runs, or 'max' for as fast as it scores "
        "(default 60)",
    )
    serve.set_defaults(run=run)


def run(args) -> int:
    """An unusable configuration or an address that cannot be listened on is
    an expected failure, which quorvel-monitor prints as one line."""
    from quorvel_services.service import tokens
    from quorvel_services.service.config import load_config

    if args.hash_token:
        token = sys.stdin.readline().strip()
        if not token:
            print("quorvel-monitor: error: no token on standard input", file=sys.stderr)
            return 2
        print(tokens.hash_token(token))
        return 0
    if not args.config:
        print("quorvel-monitor: error: serve needs --config FILE", file=sys.stderr)
        return 2
    if args.replay is None and (args.until is not None or args.speed is not None):
        print("quorvel-monitor: error: --until and --speed go with --replay START", file=sys.stderr)
        return 2
    config = load_config(args.config)
    logging.basicConfig(
        level=logging.DEBUG if args.verbose else logging.INFO,
        format="%(asctime)s %(levelname)s %(message)s",
        stream=sys.stderr,
    )
    from quorvel_services.service.runner import DEFAULT_REPLAY_SPEED, replay, serve

    def announce(line: str) -> None:
        print(line, flush=True)

    try:
        if args.replay is not None:
            return replay(config, _time(args.replay, "--replay"), speed=_speed(args.speed, DEFAULT_REPLAY_SPEED),
                          until=_time(args.until, "--until"), announce=announce)
        return serve(config, announce=announce)
    except OSError as exc:
        # the socket module's own text repeats the address
        why = os.strerror(exc.errno) if exc.errno else str(exc)
        raise OSError(f"cannot listen on {config.host}:{config.port}: {why}") from exc


def _time(text, option: str):
    from quorvel_services import plant_time
    from quorvel_services.errors import InputError

    if text is None:
        return None
    try:
        return plant_time.parse(text)
    except plant_time.PlantTimeError:
        raise InputError(f'{option} must be a time "YYYY-MM-DD HH:MM:SS", got {text!r}') from None


def _speed(text, default: float) -> float:
    import math

    from quorvel_services.errors import InputError

    if text is None:
        return default
    if text.strip().lower() == "max":
        return math.inf
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (value > 0 and math.isfinite(value)):
        raise InputError(f"--speed must be a positive number or 'max', got {text!r}")
    return value
