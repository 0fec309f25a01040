"""Reference room server and gateway for vorn_voice clients, on aioquic."""

from .certs import create_certificates
from .client import RoomClient
from .faults import Impairment
from .logs import setup_logging
from .runner import ServerProcess, ServerThread
from .server import RoomServer, ServerConfig, mint_token, start_server
from .tokens import AccessKey, TokenError, make_claims, verify_token

__all__ = [
    "AccessKey",
    "Impairment",
    "RoomClient",
    "RoomServer",
    "ServerConfig",
    "ServerProcess",
    "ServerThread",
    "TokenError",
    "create_certificates",
    "make_claims",
    "mint_token",
    "setup_logging",
    "start_server",
    "verify_token",
]
__version__ = "0.1.0"
