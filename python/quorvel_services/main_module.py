"""`quorvel-main`: start quorvel as the main module, so that its
demonstration driver runs.

The main-module build of the extension is installed beside this file, off
the import path; an ordinary ``import quorvel`` loads the importable build,
which never runs the driver.
"""

import importlib.machinery
import importlib.util
import pathlib
import sys


def main_build_path():
    folder = pathlib.Path(__file__).resolve().parent / "main_build"
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        candidate = folder / f"quorvel{suffix}"
        if candidate.exists():
            return candidate
    raise FileNotFoundError(f"the main-module build of quorvel is missing from {folder}")


def main():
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
