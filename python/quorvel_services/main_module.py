"""`quorvel-main`: start quorvel as the main module, so that its
demonstration driver runs.

The main-module build of the extension is installed beside this file, off
the import path; an ordinary ``import quorvel`` loads the importable build,
which never runs the driver.

``--help`` and ``--version`` print and exit without running the driver; any
other argument is ignored, as the driver takes none.
"""

import importlib.machinery
import importlib.util
import pathlib
import sys

HELP = """\
usage: quorvel-main [--help | --version]

Start quorvel as the main module: its demonstration driver looks up model
4356 version "v-2020-06-10 10:49:08" in the morvain store (MORVAIN_STORE),
fetches its ten points for 2020-06-11 08:43:34 .. 2020-06-12 08:43:34 from
the historian (QUORVEL_HISTORIAN_HOST, port 9000), runs pca and prints the
seconds that pca took.

To score your own model over your own time range, use quorvel-monitor run.

options:
  --help, -h  show this help and exit
  --version   show the version and exit
"""


def main_build_path():
    folder = pathlib.Path(__file__).resolve().parent / "main_build"
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = folder / f"quorvel{suffix}"
        if candidate.exists():
            return candidate
    raise FileNotFoundError(f"the main-module build of quorvel is missing from {folder}")


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if "--help" in argv or "-h" in argv:
        print(HELP, end="")
        return 0
    if "--version" in argv:
        # Imported only here: the driver looks `morvain` up anew, and a
        # caller's own `morvain` must be the one it finds.
        from morvain.program import package_version

        print(f"quorvel-main {package_version()}")
        return 0
    path = main_build_path()
    loader = importlib.machinery.ExtensionFileLoader("quorvel", str(path))
    spec = importlib.util.spec_from_file_location("quorvel", path, loader=loader)
    # Initialising the module runs the driver; its failures propagate with
    # their traceback, as a script's would.
    module = importlib.util.module_from_spec(spec)
    sys.modules.setdefault("quorvel", module)
    return 0


if __name__ == "__main__":
    sys.exit(main())
