"""Code and documentation generated from a parameter map: the firmware's C
files (``generate_c``) and Markdown tables (``generate_markdown``), so that
the device and the decoder read the same map."""

from ..mapfile import map_hash
from .c_code import generate_c
from .common import GenerateError, default_prefix
from .markdown import generate_markdown

__all__ = ["GenerateError", "default_prefix", "generate_c", "generate_markdown", "map_hash"]
