"""`python -m quorvel_services.cli`, the same as `quorvel-monitor`."""

import sys

from quorvel_services.cli import main

sys.exit(main())
