"""python -m kvar_stream: the kvar-stream command."""

import sys

from .cli import main

sys.exit(main())
