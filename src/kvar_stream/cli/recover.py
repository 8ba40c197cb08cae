"""kvar-stream recover: completes the files a killed listen or serial left."""

from __future__ import annotations

import argparse

from .support.common import EXIT_OK, say


def add_subparser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "recover",
        help="complete the files that a killed listen or serial left in its directory",
        description="listen and serial put the rows they receive on disk every second, as hidden segments "
        "beside the file they belong to, and write each file whole when it rolls over. After a "
        "crash, a kill or a power cut, this writes the files from the segments left in DIR/<set>/ "
        "(the next listen or serial into DIR does the same when it starts) and removes "
        "half-written temporary files.",
    )
    parser.add_argument("directory", metavar="DIR", help="the output directory of listen or serial")
    parser.set_defaults(func=_do_recover)


def _do_recover(args: argparse.Namespace) -> int:
    from ..rolling import recover

    completed = recover(args.directory)
    for path in completed:
        say(f"completed {path}")
    say(f"completed {len(completed)} files in {args.directory}")
    return EXIT_OK
