"""Type stubs for the vorn_voice extension module."""

from __future__ import annotations

from collections.abc import Awaitable, Mapping, Sequence
from types import TracebackType
from typing import Any, ClassVar, Literal, Protocol, Union, final, type_check_only

from typing_extensions import Buffer, NotRequired, TypeAlias, TypedDict

__version__: str

@type_check_only
class _ArrayInterface(Protocol):
    # NumPy arrays, which are buffers too; their stubs say so only from Python 3.12 on.
    @property
    def __array_interface__(self) -> dict[str, Any]: ...

_Samples: TypeAlias = Union[Sequence[float], Buffer, _ArrayInterface]
_SampleBuffer: TypeAlias = Union[Buffer, _ArrayInterface]

# Items of VornRoom.rpcs(), for type checkers only. Only the one-key event dicts are closed, so
# that `event.get("PeerJoined")` narrows; the bodies may carry further fields.

VornRoomStatus: TypeAlias = Literal["joining", "joined", "closed"]
"""The status a room reports in RoomStatusChanged."""

@type_check_only
class VornJoined(TypedDict):
    """The server admitted this client: its peer ID, the room and the customer it belongs to."""

    own_peer_id: int
    room_id: str
    customer: str
    user_id: NotRequired[str]

@type_check_only
class VornPeerJoined(TypedDict):
    """Another peer is in the room (also sent for each peer already there on a join); user data
    unpacked to a JSON value."""

    peer_id: int
    user_id: NotRequired[str]
    user_data: NotRequired[Any]
    tags: NotRequired[list[str]]
    parameters: NotRequired[dict[str, Any]]

@type_check_only
class VornPeerChanged(TypedDict):
    """A peer changed its user data, tags or parameters; only what changed is present."""

    peer_id: int
    user_data: NotRequired[Any]
    tags: NotRequired[list[str]]
    parameters: NotRequired[dict[str, Any]]

@type_check_only
class VornPeerLeft(TypedDict):
    """A peer left the room."""

    peer_id: int

@type_check_only
class VornMessageReceived(TypedDict):
    """A message from a peer (SendMessage), unpacked to a JSON value."""

    sender_peer_id: int
    message: NotRequired[Any]

@type_check_only
class VornNewReconnectToken(TypedDict):
    """A token for the next reconnect; the room keeps it by itself."""

    token: str

@type_check_only
class VornPong(TypedDict):
    """The answer to a Ping command, with its ID."""

    id: int

@type_check_only
class VornRoomStatusChanged(TypedDict):
    """The room's own status change: "joining" (with why), "joined" (empty message) or "closed"
    (with the final error)."""

    message: str
    status: VornRoomStatus

@final
@type_check_only
class VornJoinedEvent(TypedDict, closed=True):
    Joined: VornJoined

@final
@type_check_only
class VornPeerJoinedEvent(TypedDict, closed=True):
    PeerJoined: VornPeerJoined

@final
@type_check_only
class VornPeerChangedEvent(TypedDict, closed=True):
    PeerChanged: VornPeerChanged

@final
@type_check_only
class VornPeerLeftEvent(TypedDict, closed=True):
    PeerLeft: VornPeerLeft

@final
@type_check_only
class VornMessageReceivedEvent(TypedDict, closed=True):
    MessageReceived: VornMessageReceived

@final
@type_check_only
class VornNewReconnectTokenEvent(TypedDict, closed=True):
    NewReconnectToken: VornNewReconnectToken

@final
@type_check_only
class VornPongEvent(TypedDict, closed=True):
    Pong: VornPong

@final
@type_check_only
class VornRoomStatusChangedEvent(TypedDict, closed=True):
    RoomStatusChanged: VornRoomStatusChanged

VornRoomEvent: TypeAlias = Union[
    VornJoinedEvent,
    VornPeerJoinedEvent,
    VornPeerChangedEvent,
    VornPeerLeftEvent,
    VornMessageReceivedEvent,
    VornNewReconnectTokenEvent,
    VornPongEvent,
    VornRoomStatusChangedEvent,
]
"""An item of VornRoom.rpcs(): a dict with the event name as its only key, for example
{"PeerJoined": {"peer_id": 3, ...}}. Server events keep their fields as sent; RoomStatusChanged
comes from the room itself."""

class VornError(Exception): ...

class VornConnectionPool:
    """VORN connection pool for managing room connections."""

    def __init__(self) -> None: ...
    def join_room(
        self,
        gateway: str,
        token: str | None = None,
        room_name: str | None = None,
        user_data: Any = None,
        parameters: dict[str, Any] | None = None,
        channel_masks: dict[int, int] | None = None,
        cipher: VornCipher | None = None,
        authorization: str | Mapping[str, Any] | None = None,
    ) -> VornRoom: ...
    def shutdown(self) -> None: ...
    def __aenter__(self) -> Awaitable[VornConnectionPool]: ...
    def __aexit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> Awaitable[Literal[False]]: ...

class VornRoom:
    """VORN room for voice chat communication."""

    @property
    def id(self) -> int: ...
    @property
    def name(self) -> str | None: ...
    @property
    def customer(self) -> str | None: ...
    @property
    def own_peer_id(self) -> int | None: ...
    @property
    def stats(self) -> VornConnectionStats | None: ...
    def joined(self) -> Awaitable[tuple[int, str, str]]: ...
    def send_datagram(self, data: Buffer) -> None: ...
    def send_rpc(self, rpc: Any) -> None: ...
    def set_channel_masks(self, masks: dict[int, int], reset: bool = True) -> None: ...
    def close(self) -> None: ...
    def datagrams(self) -> VornDatagramStream: ...
    def rpcs(self) -> VornRpcStream: ...
    def sockets(self) -> VornSocketStream: ...
    def create_socket(
        self,
        remote_peer_id: int,
        kind: VornSocketType | None = None,
        priority: int = 0,
        label: int = 0,
    ) -> VornSocket: ...
    def dump(self) -> dict[str, Any]: ...
    def __enter__(self) -> None: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None: ...

class VornConnectionStats:
    """Statistics for the underlying connection of a room."""

    @property
    def udp_tx_datagrams(self) -> int: ...
    @property
    def udp_tx_bytes(self) -> int: ...
    @property
    def udp_tx_loss(self) -> float: ...
    @property
    def udp_rx_datagrams(self) -> int: ...
    @property
    def udp_rx_bytes(self) -> int: ...
    @property
    def cwnd(self) -> int: ...
    @property
    def congestion_events(self) -> int: ...
    @property
    def rtt(self) -> float: ...

class VornDatagram:
    """A voice datagram received from a peer."""

    @property
    def peer_id(self) -> int: ...
    @property
    def ssrc_id(self) -> int: ...
    @property
    def channel_mask(self) -> int: ...
    @property
    def room_ref(self) -> int: ...
    @property
    def data(self) -> bytes: ...

class VornDatagramStream:
    """Async iterator over incoming datagrams."""

    def __aiter__(self) -> VornDatagramStream: ...
    def __anext__(self) -> Awaitable[VornDatagram | None]: ...

class VornRpcStream:
    """Async iterator over incoming RPCs, each a dict with the event name as its only key."""

    def __aiter__(self) -> VornRpcStream: ...
    def __anext__(self) -> Awaitable[VornRoomEvent | None]: ...

class VornSocket:
    """A socket to one remote peer.

    Sockets are bound to the connection they were opened on. After a reconnect, sending fails and
    a new socket has to be created."""

    @property
    def id(self) -> int: ...
    @property
    def remote_peer_id(self) -> int: ...
    @property
    def info(self) -> VornSocketInfo: ...
    def send(self, data: bytes) -> None: ...
    def close(self) -> None: ...

class VornSocketInfo:
    """Snapshot of a socket's state"""

    @property
    def kind(self) -> VornSocketType: ...
    @property
    def is_inbound(self) -> bool: ...
    @property
    def remote_peer_id(self) -> int: ...
    @property
    def priority(self) -> int: ...
    @property
    def label(self) -> int: ...
    @property
    def unsent_bytes(self) -> int: ...

class VornSocketMessage:
    """A message received on a socket.

    The first message on a socket the remote peer opened is also how that socket shows up."""

    @property
    def socket(self) -> VornSocket: ...
    @property
    def data(self) -> bytes: ...

class VornSocketStream:
    """Async iterator over incoming socket messages."""

    def __aiter__(self) -> VornSocketStream: ...
    def __anext__(self) -> Awaitable[VornSocketMessage | None]: ...

class VornSocketType:
    """Delivery guarantee of a socket."""

    Reliable: ClassVar[VornSocketType]
    Unreliable: ClassVar[VornSocketType]
    __members__: ClassVar[dict[str, VornSocketType]]
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class VornEncoder:
    """VORN audio encoder for encoding audio samples into Opus packets."""

    def __init__(self, config: VornAudioEncoderConfig, peer_id: int = 0) -> None: ...
    def push(self, samples: _Samples) -> None: ...
    def pop(self) -> tuple[bytes, bool, bool] | None: ...
    def set_position(self, x: float, y: float, z: float, channel: int = 0) -> None: ...
    def clear_position(self, channel: int) -> None: ...
    def dump(self) -> dict[str, Any]: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def stereo(self) -> bool: ...
    @property
    def is_silent(self) -> bool: ...
    @property
    def pipeline(self) -> VornPipeline: ...

class VornDecoder:
    """VORN audio decoder for decoding Opus packets into audio samples."""

    def __init__(self, config: VornAudioDecoderConfig) -> None: ...
    def push(self, datagram: bytes) -> bool: ...
    def pop(self, num_samples: int) -> tuple[list[float], bool]: ...
    def pop_into(self, out: _SampleBuffer) -> bool: ...
    def position(self, channel: int) -> VornPosition | None: ...
    def dump(self) -> dict[str, Any]: ...
    @property
    def sample_rate(self) -> int: ...
    @property
    def stereo(self) -> bool: ...
    @property
    def peer_id(self) -> int: ...
    @property
    def ssrc_id(self) -> int: ...
    @property
    def positions(self) -> list[VornPosition]: ...
    @property
    def active_channels(self) -> int: ...
    @property
    def is_silent(self) -> bool: ...
    @property
    def pipeline(self) -> VornPipeline: ...

class VornAudioEncoderConfig:
    """Configuration for creating an VORN audio encoder."""

    sample_rate: int
    stereo: bool
    application_voip: bool
    bitrate_bps: int
    packet_loss_perc: int
    position_update_interval_ms: int
    def __init__(
        self,
        sample_rate: int = 48000,
        stereo: bool = False,
        application_voip: bool = True,
        bitrate_bps: int | None = None,
        packet_loss_perc: int = 15,
        position_update_interval_ms: int = 0,
    ) -> None: ...
    @staticmethod
    def voice_mono(sample_rate: int) -> VornAudioEncoderConfig: ...
    @staticmethod
    def music_stereo(sample_rate: int) -> VornAudioEncoderConfig: ...

class VornAudioDecoderConfig:
    """Configuration for creating an VORN audio decoder."""

    sample_rate: int
    stereo: bool
    def __init__(self, sample_rate: int = 48000, stereo: bool = False) -> None: ...

class VornPosition:
    """Position of a channel in the room, with 1/16 resolution."""

    @property
    def x(self) -> float: ...
    @property
    def y(self) -> float: ...
    @property
    def z(self) -> float: ...
    @property
    def channel(self) -> int: ...

class VornPipeline:
    """VORN audio processing pipeline."""

    @property
    def effect_count(self) -> int: ...
    def insert_vad(self, index: int, config: VornVadConfig) -> int: ...
    def insert_apm(
        self, index: int, playback_sample_rate: int, playback_stereo: bool, config: VornApmConfig
    ) -> int: ...
    def insert_vi(self, index: int, config: VornViConfig) -> int: ...
    def update_apm_playback(self, effect_id: int, samples: _Samples, delay_ms: int) -> None: ...
    def set_vad_config(self, effect_id: int, config: VornVadConfig) -> None: ...
    def set_apm_config(self, effect_id: int, config: VornApmConfig) -> None: ...
    def set_vi_config(self, effect_id: int, config: VornViConfig) -> None: ...
    def get_effect_type(self, effect_id: int) -> VornEffectType: ...
    def remove_effect(self, effect_id: int) -> None: ...
    def move_effect(self, effect_id: int, new_index: int) -> None: ...
    def get_effect_id(self, index: int) -> int: ...
    def get_effect_index(self, effect_id: int) -> int: ...
    def dump(self) -> str: ...

class VornVadConfig:
    """Configuration for Voice Activity Detection effect."""

    voice_activity: VornVadSensitivity | None
    volume_gate: VornVadSensitivity | None
    def __init__(
        self, voice_activity: VornVadSensitivity | None = None, volume_gate: VornVadSensitivity | None = None
    ) -> None: ...
    @staticmethod
    def disabled() -> VornVadConfig: ...

class VornVadSensitivity:
    """Voice activity threshold configuration."""

    attack_threshold: float
    release_threshold: float
    def __init__(self, attack_threshold: float = 0.9, release_threshold: float = 0.8) -> None: ...

class VornApmConfig:
    """Configuration for Audio Processing Module effect."""

    echo_canceller: bool
    high_pass_filter: bool
    transient_suppressor: bool
    noise_suppression_level: VornNoiseSuppressionLevel
    gain_controller_version: VornGainControllerVersion
    def __init__(
        self,
        echo_canceller: bool = False,
        high_pass_filter: bool = False,
        transient_suppressor: bool = False,
        noise_suppression_level: VornNoiseSuppressionLevel | None = ...,
        gain_controller_version: VornGainControllerVersion | None = ...,
    ) -> None: ...
    @staticmethod
    def with_noise_suppression(level: VornNoiseSuppressionLevel) -> VornApmConfig: ...

class VornNoiseSuppressionLevel:
    """Noise suppression level."""

    # The member "None" (value 0) exists too; as a keyword it is reached with
    # getattr(VornNoiseSuppressionLevel, "None").
    Low: ClassVar[VornNoiseSuppressionLevel]
    Moderate: ClassVar[VornNoiseSuppressionLevel]
    High: ClassVar[VornNoiseSuppressionLevel]
    VeryHigh: ClassVar[VornNoiseSuppressionLevel]
    def __init__(self, value: int) -> None: ...
    __members__: ClassVar[dict[str, VornNoiseSuppressionLevel]]
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class VornGainControllerVersion:
    """Gain controller version."""

    # The member "None" (value 0) exists too; reach it with
    # getattr(VornGainControllerVersion, "None").
    V1: ClassVar[VornGainControllerVersion]
    V2: ClassVar[VornGainControllerVersion]
    def __init__(self, value: int) -> None: ...
    __members__: ClassVar[dict[str, VornGainControllerVersion]]
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class VornViConfig:
    """Configuration for the Voice Isolation effect."""

    enabled: bool
    attenuation_limit_db: float
    def __init__(self, enabled: bool = True, attenuation_limit_db: float = 100.0) -> None: ...

class VornEffectType:
    """Type of an effect in a pipeline."""

    Vad: ClassVar[VornEffectType]
    Apm: ClassVar[VornEffectType]
    Vi: ClassVar[VornEffectType]
    Custom: ClassVar[VornEffectType]
    __members__: ClassVar[dict[str, VornEffectType]]
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class VornTokenGenerator:
    """VORN token generator for creating authentication tokens."""

    @staticmethod
    def from_access_key(access_key: str) -> VornTokenGenerator: ...
    @staticmethod
    def generate() -> VornTokenGenerator: ...
    def sign(self, payload: str) -> str: ...
    @property
    def key_id(self) -> str: ...
    @property
    def access_key(self) -> str: ...
    @property
    def public_key(self) -> str: ...

class VornCipher:
    """End-to-end encryption cipher for VORN rooms.

    Provides password-based encryption for voice datagrams, messages and peer user data. All peers
    must use the same password to communicate securely.

    A cipher instance serves one room. Pass it to `join_room()`; attaching it to a second room
    raises an error."""

    def __init__(self, password: str | Buffer | Sequence[int] | None = None) -> None: ...
    def set_password(self, password: str | Buffer | Sequence[int] | None) -> None: ...
    def peer_status(self, peer_id: int) -> VornCryptoPeerStatus: ...

class VornCryptoPeerStatus:
    """Encryption status of a peer in an encrypted room.

    Use this to determine whether communication with a specific peer is secure."""

    Unknown: ClassVar[VornCryptoPeerStatus]
    Unencrypted: ClassVar[VornCryptoPeerStatus]
    Encrypted: ClassVar[VornCryptoPeerStatus]
    PasswordMismatch: ClassVar[VornCryptoPeerStatus]
    __members__: ClassVar[dict[str, VornCryptoPeerStatus]]
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
