"""`quorvel-demo`: the whole monitoring road on one machine, with a synthetic
plant.

What it does, in order:

1. makes the plant data in the work folder (once; later runs reuse it): a
   normal day for training and the monitored day with two faults, loaded
   into a historian store;
2. trains model 4356 on the normal day and stores it in a model store in the
   work folder under the version the demonstration driver asks for;
3. serves the store with the project's historian on <host>:9000;
4. runs the demonstration driver (``quorvel-main``) against both, which
   prints how long ``pca`` took;
5. repeats the driver's request here, because the driver keeps its result to
   itself, and prints what the monitor found, and draws it.

With ``--serve`` it runs the monitoring service (``quorvel-monitor serve``)
on top of the plant, its model and the historian instead of steps 4 and 5:
a simulated clock replays the monitored day, fast, and the dashboard shows
the faults as they come.

The historian is stopped on the way out, also after an error or Ctrl-C.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import json
import logging
import os
import signal
import socket
import subprocess
import sys
from datetime import datetime, timedelta
from pathlib import Path
from typing import Optional, Sequence

import numpy as np

from morvain import program

from quorvel_services import plant_time
from quorvel_services.errors import QuorvelError
from quorvel_standins import demo_plant
from quorvel_standins.historian import DEFAULT_PORT, running_historian
from quorvel_standins.historian_store import HistorianStore, HistorianStoreError, load_columns, parse_timestamp, to_seconds

__all__ = ["INTERVAL_MS", "MODEL_ID", "POINTS_TEXT", "VERSION", "WINDOW", "main"]

# The request built into the driver; the in-process repetition must ask the
# same question, or its summary would describe another computation.
MODEL_ID = 4356
VERSION = "v-2020-06-10 10:49:08"
WINDOW = "2020-06-11 08:43:34,2020-06-12 08:43:34"
POINTS_TEXT = ",".join(demo_plant.POINTS)
INTERVAL_MS = 300000

TRAINING_WINDOW = ("2020-06-09 08:43:34", "2020-06-10 08:43:34")

#: The historian keeps one sample a minute; the driver asks for every fifth.
STORED_EVERY_S = 60

PLANT_STORE = "plant.sqlite"
MODEL_STORE = "models.sqlite"
MANIFEST = "plant.json"
PICTURE = "monitoring.png"
RESULTS_STORE = "results.sqlite"
SERVICE_CONFIG = "service.toml"

#: The served day: the service's clock starts half an hour before the bias,
#: with the morning scored at once as catch-up, and stops at the day's end.
SERVE_CLOCK_START = "2020-06-11 20:13:34"
SERVE_INTERVAL_S = 60
SERVE_PERIOD_S = 300
DEFAULT_SPEED = 60.0
DASHBOARD_HOST = "127.0.0.1"

HOST_SETTING = "QUORVEL_HISTORIAN_HOST"
DEFAULT_HOST = "127.0.0.1"

# Names a store layout: change it when the plant or the faults change, so
# that work folders of an older demo are rebuilt instead of reused.
PLANT_EDITION = "demo-plant-1"

DRIVER_TIMEOUT_S = 300


class DemoError(QuorvelError):
    """An expected failure, reported as one line without a traceback."""


def say(text: str) -> None:
    print(text, flush=True)


# --------------------------------------------------------------------------
# Work folder: plant data and model


def _manifest(seed: int) -> dict:
    return {
        "edition": PLANT_EDITION,
        "seed": seed,
        "stored_every_s": STORED_EVERY_S,
        "training": list(TRAINING_WINDOW),
        "monitored": WINDOW.split(","),
        "faults": [fault.describe() for fault in demo_plant.DEFAULT_FAULTS],
    }


def _read_manifest(path: Path) -> Optional[dict]:
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None


def ensure_plant_data(workdir: Path, seed: int, rebuild: bool) -> None:
    """The historian store of both days, made unless a matching one is there."""
    store = workdir / PLANT_STORE
    manifest_path = workdir / MANIFEST
    wanted = _manifest(seed)
    if not rebuild and store.is_file() and _read_manifest(manifest_path) == wanted:
        say(f"reusing the demo plant data in {store}")
        return
    say(f"creating the demo plant data in {store} ...")
    # The model belongs to the data it was trained on.
    for stale in (manifest_path, workdir / MODEL_STORE, store):
        stale.unlink(missing_ok=True)
    normal = demo_plant.simulate(*TRAINING_WINDOW, period_s=STORED_EVERY_S, seed=seed)
    monitored = demo_plant.simulate(
        *WINDOW.split(","), period_s=STORED_EVERY_S, seed=seed, faults=demo_plant.DEFAULT_FAULTS
    )
    # Written under another name and renamed when complete, so an
    # interrupted run leaves nothing that a later one would take as done.
    partial = workdir / (PLANT_STORE + ".partial")
    partial.unlink(missing_ok=True)
    count = load_columns(partial, normal.times + monitored.times, _joined(normal, monitored))
    os.replace(partial, store)
    manifest_path.write_text(json.dumps(wanted, indent=2) + "\n", encoding="utf-8")
    say(f"  {count} values of {len(demo_plant.POINTS)} points, one a minute, on two days:")
    say(f"  normal day     {TRAINING_WINDOW[0]} .. {TRAINING_WINDOW[1]}")
    say(f"  monitored day  {WINDOW.replace(',', ' .. ')}, with")
    for fault in demo_plant.DEFAULT_FAULTS:
        say(f"    {fault.describe()}")


def _joined(first: demo_plant.PlantDay, second: demo_plant.PlantDay) -> dict:
    return {name: first.values[:, j].tolist() + second.values[:, j].tolist() for j, name in enumerate(demo_plant.POINTS)}


def _training_matrix(store_path: Path) -> np.ndarray:
    start, end = (to_seconds(parse_timestamp(t)) for t in TRAINING_WINDOW)
    ticks = (end - start) // STORED_EVERY_S + 1
    with HistorianStore(store_path) as store:
        columns = [store.sample(name, start * 1000, ticks, STORED_EVERY_S * 1000) for name in demo_plant.POINTS]
    return np.array(columns).T


def ensure_model(workdir: Path) -> None:
    """Model 4356 at the driver's version in the work folder's model store."""
    import morvain

    models = workdir / MODEL_STORE
    try:
        morvain.show(MODEL_ID, VERSION, path=models)
        say(f"reusing model {MODEL_ID} version {VERSION!r} in {models}")
        return
    except LookupError:
        pass
    except morvain.StoreError as exc:
        raise DemoError(f"{exc}; run quorvel-demo --rebuild to make the work folder anew") from None
    say(f"training model {MODEL_ID} on the normal day {TRAINING_WINDOW[0]} .. {TRAINING_WINDOW[1]} ...")
    X = _training_matrix(workdir / PLANT_STORE)
    record = morvain.train(X, point_names=list(demo_plant.POINTS), share=0.9)
    morvain.save(MODEL_ID, VERSION, morvain.describe(record), replace=True, path=models)
    say(
        f"  stored as version {VERSION!r} in {models}: {record['n_train']} samples, K = {record['K']} components"
        f" ({100 * record['explained_share']:.1f} % of the variance), limit Kesi_99 = {record['Kesi_99']:.4g}"
    )


# --------------------------------------------------------------------------
# Historian


@contextlib.contextmanager
def historian(store: Path, host: str, start: bool):
    """Serve `store` on host:9000 for the block, or check that one answers."""
    if not start:
        say(f"using the historian at {host}:{DEFAULT_PORT} ({HOST_SETTING}); starting none")
        try:
            socket.create_connection((host, DEFAULT_PORT), timeout=5).close()
        except OSError as exc:
            raise DemoError(
                f"no historian answers at {host}:{DEFAULT_PORT} ({exc.strerror or exc}); start one there "
                f"(quorvel-historian serve {store} --host {host}), or unset {HOST_SETTING} to let the demo start its own"
            ) from None
        yield
        return
    say(f"starting historian on {host}:{DEFAULT_PORT} ...")
    with contextlib.ExitStack() as stack:
        stack.callback(say, f"historian on {host}:{DEFAULT_PORT} stopped")
        try:
            stack.enter_context(running_historian(store, host, DEFAULT_PORT))
        except OSError as exc:
            stack.pop_all()  # nothing was started, so nothing is stopped
            raise DemoError(_listen_failure(host, exc)) from None
        except HistorianStoreError as exc:
            stack.pop_all()
            raise DemoError(f"{exc}; run quorvel-demo --rebuild to make the plant data anew") from None
        yield


def _listen_failure(host: str, exc: OSError) -> str:
    where = f"{host}:{DEFAULT_PORT}"
    if exc.errno == errno.EADDRINUSE:
        return (
            f"port {DEFAULT_PORT} on {host} is already in use by another program. If that is a historian serving "
            f"the demo data, run quorvel-demo --external-historian; otherwise stop it, or serve the demo from "
            f"another loopback address, for example --historian-host 127.0.0.2"
        )
    if exc.errno == errno.EADDRNOTAVAIL:
        return f"cannot listen on {where}: {host} is not an address of this machine"
    return f"cannot listen on {where}: {exc.strerror or exc}"


def choose_historian(args) -> tuple[str, bool]:
    """(host, whether to start a historian there)."""
    if args.external_historian:
        return os.environ.get(HOST_SETTING) or DEFAULT_HOST, False
    if args.historian_host is not None:
        return args.historian_host, True
    setting = os.environ.get(HOST_SETTING)
    if setting and setting != DEFAULT_HOST:
        return setting, False
    return DEFAULT_HOST, True


# --------------------------------------------------------------------------
# The driver, and the same request here


def run_driver(workdir: Path, host: str) -> str:
    """Run quorvel-main against the work folder; its one output line."""
    say("running the demonstration driver (quorvel-main) ...")
    env = dict(os.environ, MORVAIN_STORE=str(workdir / MODEL_STORE), **{HOST_SETTING: host})
    command = [sys.executable, "-m", "quorvel_services.main_module"]
    try:
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=DRIVER_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        raise DemoError(f"quorvel-main did not finish within {DRIVER_TIMEOUT_S} s") from None
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise DemoError(f"quorvel-main failed with exit status {done.returncode}; its error output is above")
    lines = done.stdout.splitlines()
    if len(lines) != 1:
        raise DemoError(f"quorvel-main printed {len(lines)} lines instead of its one timing line: {done.stdout!r}")
    say(f"  quorvel-main printed: {lines[0]}   (seconds that pca took)")
    return lines[0]


def monitor_here(workdir: Path, host: str) -> tuple[dict, dict]:
    """The driver's request, repeated in this process: (model record, result)."""
    import morvain
    import quorvel

    say("repeating the driver's request here to look at the result ...")
    os.environ[HOST_SETTING] = host  # quorvel reads the setting at each call
    description = morvain.get_model_by_id_and_version(MODEL_ID, VERSION, path=workdir / MODEL_STORE)
    lock = []
    for position, item in enumerate(description["pointInfo"]):
        # the driver's rule: a flag that cannot be read counts as unlocked
        with contextlib.suppress(Exception):
            if item["lock"]:
                lock.append(position)
    model = description["para"]["Model_info"]
    data = quorvel.get_history_value(POINTS_TEXT, WINDOW, INTERVAL_MS)
    return model, quorvel.pca(model, lock, data)


# --------------------------------------------------------------------------
# Summary and picture


def sample_times(count: int) -> list:
    start = parse_timestamp(WINDOW.split(",")[0])
    return [start + timedelta(milliseconds=k * INTERVAL_MS) for k in range(count)]


def _t(when: datetime) -> str:
    return plant_time.format(when)


def summary(model: dict, result: dict) -> list:
    """The lines that tell a reader what the monitor found."""
    index = np.array(result["SPE"], dtype=float)
    flags = np.array(result["paraState"], dtype=float).reshape(len(index), -1)
    times = sample_times(len(index))
    limit = model["Kesi_99"]
    above = np.flatnonzero(index > limit)
    lines = [
        f"model {MODEL_ID} version {VERSION!r} over {WINDOW.replace(',', ' .. ')}, every {INTERVAL_MS // 1000} s:",
        f"  samples          {len(index)}",
    ]
    if above.size:
        lines.append(
            f"  above the limit  {above.size} (combined index > Kesi_99 = {limit:.4g}),"
            f" first {_t(times[above[0]])}, last {_t(times[above[-1]])}"
        )
    else:
        lines.append(f"  above the limit  none (combined index > Kesi_99 = {limit:.4g})")
    first_fault = min(fault.start_time for fault in demo_plant.DEFAULT_FAULTS)
    calm = [k for k, t in enumerate(times) if t < first_fault]
    if calm:
        false_alarms = int(np.count_nonzero(index[calm] > limit))
        lines.append(
            f"                   {false_alarms} of them among the {len(calm)} samples before the first fault"
            " (a 99 % limit expects about 1 in 100)"
        )
    lines.append(f"  R                {result['R']:.6f} (mean cosine of raw and reconstructed data)")
    counts = flags.sum(axis=0)
    order = [j for j in np.argsort(-counts, kind="stable") if counts[j] > 0]
    if not order:
        lines.append("  flagged          no variable")
    else:
        lines.append("  flagged variables, most flagged first:")
        lines.append(f"    {'point':<16} {'samples':>7}  {'first flagged':<19}  last flagged")
        for j in order:
            hit = np.flatnonzero(flags[:, j])
            name = demo_plant.POINTS[j]
            lines.append(f"    {name:<16} {int(counts[j]):>7}  {_t(times[hit[0]])}  {_t(times[hit[-1]])}")
    lines.append("  injected faults, and the samples since their start that flag their point:")
    for fault in demo_plant.DEFAULT_FAULTS:
        start = fault.start_time
        since = [k for k, t in enumerate(times) if t >= start]
        hit = [k for k in since if flags[k, demo_plant.POINTS.index(fault.point)]]
        found = f"{len(hit)} of {len(since)}"
        if hit:
            found += f", first at {_t(times[hit[0]])} ({(times[hit[0]] - start) // timedelta(minutes=1)} min after)"
        lines.append(f"    {fault.describe()}: {found}")
    return lines


def draw(model: dict, result: dict, path: Path) -> bool:
    """The picture of the result; False when matplotlib is missing."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.dates as mdates
        import matplotlib.pyplot as plt
    except ImportError:
        say("matplotlib is not installed, so there is no picture (pip install 'quorvel[demo]' adds it)")
        return False
    say("drawing the picture ...")
    index = np.array(result["SPE"], dtype=float)
    flags = np.array(result["paraState"], dtype=float).reshape(len(index), -1)
    times = sample_times(len(index))
    limit = model["Kesi_99"]
    step = timedelta(milliseconds=INTERVAL_MS)

    fig, (top, strip) = plt.subplots(
        2, 1, sharex=True, figsize=(10, 6.2), gridspec_kw={"height_ratios": [3, 2]}, layout="constrained"
    )
    top.semilogy(times, index, color="tab:blue", lw=1, label="combined index")
    over = index > limit
    top.plot(np.array(times)[over], index[over], ".", color="tab:red", ms=4, label="above the limit")
    top.axhline(limit, color="tab:red", ls="--", lw=1, label=f"limit Kesi_99 = {limit:.3g}")
    top.set_ylabel("combined index (log)")
    top.set_title(f"model {MODEL_ID} over {WINDOW.replace(',', ' .. ')}")
    strip.imshow(
        flags.T,
        aspect="auto",
        interpolation="nearest",
        cmap="Greys",
        vmin=0,
        vmax=1,
        extent=(mdates.date2num(times[0] - step / 2), mdates.date2num(times[-1] + step / 2), len(flags.T) - 0.5, -0.5),
    )
    strip.set_yticks(range(len(demo_plant.POINTS)), demo_plant.POINTS, fontsize=8)
    strip.set_ylabel("flagged variables")
    for fault in demo_plant.DEFAULT_FAULTS:
        for ax in (top, strip):
            ax.axvline(fault.start_time, color="tab:orange", lw=1, ls=":")
        top.annotate(
            f"{type(fault).__name__.lower()} {fault.point}",
            (fault.start_time, 1),
            xycoords=("data", "axes fraction"),
            xytext=(3, -12),
            textcoords="offset points",
            fontsize=8,
            color="tab:orange",
        )
    top.legend(loc="upper left", fontsize=8)
    strip.xaxis.set_major_formatter(mdates.DateFormatter("%d %b %H:%M"))
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return True


# --------------------------------------------------------------------------
# Command line


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quorvel-demo",
        description="Run quorvel's demonstration driver on a synthetic plant and show what the monitor found.",
    )
    program.add_version_option(parser)
    parser.add_argument(
        "--workdir",
        type=Path,
        metavar="DIR",
        default=Path("demo-output"),
        help="folder for the plant data, the model store and the picture (default ./demo-output; reused when present)",
    )
    parser.add_argument(
        "--historian-host",
        metavar="ADDRESS",
        default=None,
        help=f"address of this machine to serve the plant data on, port {DEFAULT_PORT} (default {DEFAULT_HOST})",
    )
    parser.add_argument(
        "--external-historian",
        action="store_true",
        help=f"start no historian; use the one at {HOST_SETTING} (default {DEFAULT_HOST}), which must serve the"
        " demo's points",
    )
    parser.add_argument("--seed", type=int, default=2020, help="seed of the synthetic plant (default 2020)")
    parser.add_argument("--rebuild", action="store_true", help="make the plant data and the model anew")
    serve = parser.add_argument_group("the monitoring service")
    serve.add_argument(
        "--serve",
        action="store_true",
        help="run the monitoring service with its dashboard over the plant, replaying the monitored day",
    )
    serve.add_argument(
        "--speed",
        type=_positive,
        default=DEFAULT_SPEED,
        help=f"how many times faster than real time the served day runs (default {DEFAULT_SPEED:g})",
    )
    serve.add_argument(
        "--dashboard-host", default=DASHBOARD_HOST, metavar="ADDRESS", help=f"(default {DASHBOARD_HOST})"
    )
    serve.add_argument(
        "--dashboard-port",
        type=int,
        default=8700,
        metavar="PORT",
        help="port of the dashboard and the API (default 8700; 0 picks a free one)",
    )
    return parser


def _positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a positive number, got {text!r}")
    return value


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def service_config_text(workdir: Path, historian_host: str, dashboard_host: str, port: int) -> str:
    """The service configuration of the demo: model 4356 scored every five
    minutes on the minute samples of the monitored day."""

    def quoted(text) -> str:
        return json.dumps(str(text))  # a JSON string is a valid TOML basic string

    return "\n".join(
        [
            "# made by quorvel-demo --serve",
            "[service]",
            f"host = {quoted(dashboard_host)}",
            f"port = {port}",
            "refresh = 5",
            "",
            "[historian]",
            f"host = {quoted(historian_host)}",
            "timeout = 10",
            "",
            "[stores]",
            f"models = {quoted(workdir / MODEL_STORE)}",
            f"results = {quoted(workdir / RESULTS_STORE)}",
            "",
            "[[models]]",
            f"id = {MODEL_ID}",
            f"version = {quoted(VERSION)}",
            f"period = {SERVE_PERIOD_S}",
            f"interval = {SERVE_INTERVAL_S}",
            "window = 3600",
            f"start = {quoted(WINDOW.split(',')[0])}",
            "",
        ]
    )


def serve_demo(workdir: Path, host: str, args) -> int:
    """The monitoring service over the demo plant, on a simulated clock: a
    replay of the monitored day (quorvel-monitor serve --replay)."""
    from quorvel_services.service.config import load_config
    from quorvel_services.service.runner import replay

    # the clock replays the same day each time, so the results of an earlier run would be in its future
    for stale in (RESULTS_STORE, RESULTS_STORE + "-journal"):
        (workdir / stale).unlink(missing_ok=True)
    config_path = workdir / SERVICE_CONFIG
    config_path.write_text(
        service_config_text(workdir, host, args.dashboard_host, args.dashboard_port), encoding="utf-8"
    )
    start = parse_timestamp(SERVE_CLOCK_START)
    end = parse_timestamp(WINDOW.split(",")[1])
    say(f"running the monitoring service ({config_path}) on a simulated clock from {SERVE_CLOCK_START},")
    say(f"  {args.speed:g} times faster than real time, standing still at {_t(end)}; the morning is scored at once")
    for fault in demo_plant.DEFAULT_FAULTS:
        say(f"  {fault.describe()}")
    say("  stop it with Ctrl-C")
    # the service's alarms and faults, as they come
    logging.basicConfig(level=logging.INFO, format="  %(message)s", stream=sys.stdout)
    try:
        return replay(load_config(config_path), start, speed=args.speed, until=end, announce=say)
    except OSError as exc:
        why = os.strerror(exc.errno) if exc.errno else str(exc)
        raise DemoError(
            f"cannot serve the dashboard on {args.dashboard_host}:{args.dashboard_port}: {why};"
            " choose another with --dashboard-port"
        ) from None


def run(args) -> int:
    workdir = args.workdir.expanduser().resolve()
    if workdir.exists() and not workdir.is_dir():
        raise DemoError(f"the work folder {workdir} is a file; name a folder with --workdir")
    try:
        workdir.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise DemoError(f"cannot make the work folder {workdir}: {exc.strerror or exc}") from None
    if args.historian_host is not None and args.external_historian:
        raise DemoError("--historian-host and --external-historian exclude each other")
    ensure_plant_data(workdir, args.seed, args.rebuild)
    ensure_model(workdir)
    host, start = choose_historian(args)
    if args.serve:
        with historian(workdir / PLANT_STORE, host, start):
            return serve_demo(workdir, host, args)
    with historian(workdir / PLANT_STORE, host, start):
        run_driver(workdir, host)
        model, result = monitor_here(workdir, host)
    for line in summary(model, result):
        say(line)
    picture = workdir / PICTURE
    if draw(model, result, picture):
        say(f"picture: {picture}")
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    # A service manager or `timeout` stops us with SIGTERM: leave as on
    # Ctrl-C, so that the historian is shut down on the way out.
    signal.signal(signal.SIGTERM, _interrupt)
    # On a closed pipe (`quorvel-demo | head`) the historian is already
    # stopped on the way out of `run`.
    return program.run_program(lambda: _run(args))


def _run(args) -> int:
    try:
        return run(args)
    except BrokenPipeError:
        raise
    except DemoError as exc:
        print(f"quorvel-demo: error: {exc}", file=sys.stderr)
        return 1
    except HistorianStoreError as exc:
        print(f"quorvel-demo: error: {exc}; run quorvel-demo --rebuild to make the work folder anew", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("quorvel-demo: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
