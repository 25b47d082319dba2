"""`python -m quorvel_services.monitor_cli`, the same as `quorvel-monitor`."""

import sys

from quorvel_services.monitor_cli import main

sys.exit(main())
