"""Types of the TORVEX extension module, for type checkers and IDEs (PEP 561 stub-only package)."""
from types import ModuleType
from typing import Any, Literal

from _typeshed import FileDescriptorOrPath

__all__ = ["execjs", "csv", "np", "pd", "time", "json", "jenkspy", "requests", "pymssql", "config",
           "HealthyScoringSystem", "MSSQL", "get_now_data"]

# The packages and the settings module, bound at load and looked up at each use: a caller may rebind them.
execjs: ModuleType
csv: ModuleType
np: ModuleType
pd: ModuleType
time: ModuleType
json: ModuleType
jenkspy: ModuleType
requests: ModuleType
pymssql: ModuleType
config: ModuleType

# One row of a table: column name -> value as the driver delivers it, every column but the first.
_Row = dict[str, Any]
# A configuration table: row key ("0", "1", ...) -> row, in row order.
_Table = dict[str, _Row]

class HealthyScoringSystem:
    conditionlist: _Table
    pointconfigs: _Table
    scorelist: _Table
    subsystemweightlist: _Table
    systemweightlist: _Table
    unitweightlist: _Table
    inputData: dict[str, float]
    conditionMap: dict[str, Any]
    outputData: dict[str, Any]
    time: float
    def __init__(self) -> None: ...
    def indexMap(self, csvFileName: FileDescriptorOrPath) -> dict[str, dict[str, str]]: ...
    def getInputDate(self) -> None: ...
    def Scoring(self) -> None: ...
    def Conditioning(self) -> None: ...
    def weightedSumScoring(self, level: Literal["subsystem", "system", "unit"]) -> None: ...
    def getScore(self, unit: str | int | None = None, system: str | int | None = None,
                 subsystem: str | int | None = None, type: str | int | None = None) -> Any: ...
    def outputScore(self) -> None: ...

class MSSQL:
    host: str
    user: str
    pwd: str
    db: str
    conn: Any
    def __init__(self, host: str, user: str, pwd: str, database: str) -> None: ...
    def __GetConnect(self) -> Any: ...
    def ExecQuery(self, sql: str) -> list[_Row]: ...
    def ExecNonQuery(self, sql: str) -> None: ...

def get_now_data(items: str, /) -> float: ...
