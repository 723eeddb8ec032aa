# SPDX-License-Identifier: MIT
# Types of the compiled core, for editors and type checkers.
from typing import Dict, Optional, Tuple

REPLY_TIMEOUT_BASE_MS: int
AXIS_NAMES: Dict[str, str]

# The base of kirvane.Unit: its calls are compiled.
class Controller:
    @property
    def degrees(self) -> bool: ...
    def position(self, axis: str, degrees: Optional[bool] = None) -> float: ...
    def positions(
        self, degrees: Optional[bool] = None
    ) -> Tuple[float, float]: ...
    def speed(self, axis: str, degrees: Optional[bool] = None) -> float: ...
    def move(
        self,
        axis: str,
        angle: float,
        wait: bool = False,
        degrees: Optional[bool] = None,
    ) -> None: ...
    def point(
        self,
        pan: float,
        tilt: float,
        wait: bool = False,
        degrees: Optional[bool] = None,
    ) -> None: ...
    def set_speed(
        self, axis: str, speed: float, degrees: Optional[bool] = None
    ) -> None: ...
    def set_speeds(
        self, pan: float, tilt: float, degrees: Optional[bool] = None
    ) -> None: ...
    def set_mode(self, mode: str) -> None: ...
    def halt(self) -> None: ...
    def close(self) -> None: ...
    def _mode(self) -> Optional[str]: ...
    def _wait_slice(self) -> bool: ...
    def _is_open(self) -> bool: ...
    def _drop(self) -> None: ...
    def _open(
        self, port: str, baud: int, degrees: bool
    ) -> Optional[Tuple[str, str, int, Tuple[str, ...]]]: ...
    def _calibration(
        self,
    ) -> Tuple[
        Tuple[float, float, float, float, float],
        Tuple[float, float, float, float, float],
    ]: ...
    def _position_in_range(self, axis: str, radians: float) -> bool: ...
    def _speed_in_range(self, axis: str, radians: float) -> bool: ...
    def _cpp_loop(self, call: str, count: int) -> float: ...

def _floor_loop(
    device: str, command: str, replies: int, count: int
) -> float: ...

def trim_token(text: str) -> str: ...
def failure_message(failure: str, device: str, baud: int, what: str) -> str: ...

class AxisSettings:
    resolution_arc_seconds: float
    min_position: int
    max_position: int
    min_speed: int
    max_speed: int
    speed: int

class Faults:
    silent: bool
    delay_ms: int
    refuse: bool
    garbage: bool
    overlong: bool
    wrong_reset_ack: bool
    reset_ack_stops_half_way: bool
    stall: str
    hang_up_after: int
    hang_up_mid_exchange: bool
    pace: bool
    fault_every: int

class Settings:
    pan: AxisSettings
    tilt: AxisSettings
    implausible_until_reset: bool
    reset_ms: int
    long_form_at_start: bool
    latency_ms: int
    faults: Faults
    link_path: str

class SimulatedUnit:
    def __init__(self, settings: Settings) -> None: ...
    @property
    def path(self) -> str: ...
    def set_faults(self, faults: Faults) -> None: ...
    def position(self, axis: str) -> int: ...
    def wait(self, until_peer_gone: bool, timeout_ms: int = -1) -> bool: ...
    @property
    def serving(self) -> bool: ...
    @property
    def commands_served(self) -> int: ...
    @property
    def faults_injected(self) -> int: ...
