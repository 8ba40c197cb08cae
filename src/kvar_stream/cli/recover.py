"""kvar-stream recover: completes the files a killed listen or serial left."""

from __future__ import annotations

import argparse

from .support.common import EXIT_FAILURE, error, say
from .support.outcome import finish, leftover_troubles, plural


def add_subparser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "recover",
        help="complete the files that a killed listen or serial left in its directory",
        description="listen and serial put the rows they receive on disk every second, as hidden segments "
        "beside the file they belong to, and write each file whole when it rolls over. After a "
        "crash, a kill or a power cut, this writes the files from the segments left in DIR/<set>/ "
        "and gives the --record capture its name (the next listen or serial into DIR does the "
        "same when it starts), removes half-written temporary files and adds the files to "
        "summary.json. The files of a listen or serial that is still running are left alone. A "
        "leftover that cannot be read is set aside under a name ending in .damaged (exit status "
        "3); a file that cannot be written keeps its segments for another try (exit status 1).",
    )
    parser.add_argument("directory", metavar="DIR", help="the output directory of listen or serial")
    parser.add_argument("--quiet", "-q", action="store_true", help="print only warnings and errors")
    parser.set_defaults(func=_do_recover)


def _do_recover(args: argparse.Namespace) -> int:
    from ..recovery import recover

    recovery = recover(args.directory)
    if not args.quiet:
        for path in recovery.completed:
            say(f"completed {path}")
        for path in recovery.recordings:
            say(f"completed the recording {path}")
        for run in recovery.running:
            say(f"left the files of {run}, which is still writing into {args.directory}, alone")
        say(f"completed {plural(len(recovery.completed), 'file')} in {args.directory}")
    troubles = leftover_troubles(recovery)
    if recovery.failed:
        for line in troubles:
            error(line)
        return EXIT_FAILURE
    return finish(bool(troubles), troubles, None)
