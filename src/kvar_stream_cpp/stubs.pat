# Replacements for the generated typing stubs (nanobind stubgen pattern file).
# The Arrow data type crosses the boundary only as a class that a sibling module
# of the binding domain registers; this module registers none, so the stub
# cannot name it, and the C++ name the generator writes is no Python type.

PrimitiveTypeDescriptor.__init__$:
    def __init__(self, name: str, size: int, arrow_data_type: object) -> None: ...

PrimitiveTypeDescriptor.get_arrow_type$:
    def get_arrow_type(self) -> object:
        \doc
