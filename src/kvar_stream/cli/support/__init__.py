"""What the subcommands share: the console and exit codes (``common``),
messages for the system's errors (``errors``), the exit status with its one
line (``outcome``), the summary tables (``tables``) and what ``listen`` and
``serial`` share (``live``)."""
