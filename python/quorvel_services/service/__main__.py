"""``python -m quorvel_services.service --config FILE``: the serve command alone."""

import argparse
import sys

from quorvel_services.service.cli import add_serve_command


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="quorvel-monitor")
    add_serve_command(parser.add_subparsers(dest="command", required=True))
    args = parser.parse_args(argv if argv is not None else ["serve", *sys.argv[1:]])
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
