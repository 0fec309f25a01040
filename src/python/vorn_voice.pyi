"""Type stubs for the vorn_voice extension module."""

__version__: str

class VornError(Exception): ...
