import ctypes
import gc
import subprocess
import sys
import textwrap

import pytest
from packets import data_packet, identifier_packet, set_hash

try:
    import kvar_stream_cpp as kvar
except ModuleNotFoundError:
    # The tools alone: the module's tests skip (require_module), and nothing
    # else calls the helpers below that build its objects.
    kvar = None

_libc = ctypes.CDLL(None)

# What the decoder fuzzer in test_hostile_input.py got through, for the summary.
FUZZING = {"sessions": 0, "packets": 0, "seconds": 0.0}


def pytest_addoption(parser):
    parser.addoption(
        "--fuzz-seconds",
        type=float,
        default=0.0,
        metavar="SECONDS",
        help="run the decoder fuzzer with fresh random seeds for this long "
        "(default: one short session with fixed seeds)",
    )


def pytest_terminal_summary(terminalreporter):
    if FUZZING["seconds"]:
        terminalreporter.write_line(
            f"decoder fuzzing: {FUZZING['sessions']} sessions, {FUZZING['packets']} packets "
            f"in {FUZZING['seconds']:.0f} s, no failure"
        )


def pytest_unconfigure():
    # The fuzzing library times garbage collection with a gc callback that
    # fails once shutdown has begun clearing modules; the last collections then
    # leave objects of the tests alive, and the binding library reports them as
    # leaked at exit.
    gc.callbacks[:] = [
        callback for callback in gc.callbacks if not getattr(callback, "__module__", "").startswith("hypothesis")
    ]


@pytest.fixture
def fuzz_seconds(request):
    return request.config.getoption("--fuzz-seconds")


def require_module():
    """The module kvar_stream_cpp; skips the calling test, or the test file
    that calls it at its top, where it is not installed (kvar-stream without
    its module extra). One that is installed but fails to import fails."""
    return pytest.importorskip(
        "kvar_stream_cpp",
        reason='the module kvar_stream_cpp is not installed (pip install "kvar-stream[module]")',
        exc_type=ModuleNotFoundError,
    )


def run_python(code, cwd, timeout=120):
    """Runs code in a fresh interpreter, for what may end the process."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, capture_output=True, text=True, timeout=timeout
    )


def primitive(key):
    return kvar.PrimitiveTypeDescriptor.get_by_name(key)


def struct(**members):
    """A struct type descriptor whose members are registry keys, in order."""
    descriptor = kvar.CompositeTypeDescriptor()
    for name, key in members.items():
        descriptor.add_member(name, primitive(key))
    return descriptor


def parameter_map(*parameters):
    """parameters: (id, name, type descriptor) triples."""
    result = kvar.ParameterMapDescriptor()
    for parameter_id, name, type_descriptor in parameters:
        result.add_parameter(kvar.ParameterDescriptor(parameter_id, name, type_descriptor))
    return result


def announce(parameters, sizes=None, silent_errors=False):
    """A processor that has taken the identifier packet of one set of the given
    parameters; sizes overrides the announced value sizes. Returns the
    processor and the set's identifier."""
    sizes = sizes or [descriptor.get_size() for _, _, descriptor in parameters]
    items = [(pid, size) for (pid, _, _), size in zip(parameters, sizes)]
    processor = kvar.StreamProcessor(parameter_map(*parameters), silent_errors=silent_errors)
    processor.process_packets([identifier_packet(items)])
    return processor, set_hash(pid for pid, _ in items)


def decode(parameters, payloads, sizes=None):
    """Sends one data packet per payload (timestamps 1000, 1001, ...) to a set
    of the given parameters and returns the processor and the flushed table."""
    processor, identifier = announce(parameters, sizes, silent_errors=True)
    processor.process_packets([data_packet(identifier, 1000 + n, n, payload) for n, payload in enumerate(payloads)])
    return processor, processor.get_parameter_set(identifier).flush_to_arrow_table()


@pytest.fixture
def native_stdout(capfd):
    """Reads what was written to the process's file descriptor 1, including the
    C stdio buffer that Python's sys.stdout does not see."""

    def read():
        _libc.fflush(None)
        return capfd.readouterr().out

    read()
    return read
