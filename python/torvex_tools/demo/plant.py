"""The demo's sample plant: two generating units written into a SQLite file.

Each unit has a boiler, a turbine and a generator, each with two subsystems
scored from a few plant points. The tables have the layout the engine reads:
an `id` first column, the configuration columns, and `indice`, `result` and
`time` on the five tables that receive results. Rows refer to other rows by
position ("0", "3,4,5"), as the engine does.
"""
import contextlib
import sqlite3

# Formula texts. The JavaScript ones keep blanks around operators, so that a
# negative value written into "x1 - x2" stays valid ("3.0 - -0.1").
AGREE_50 = "Math.max(0, 1 - Math.abs(x1 - x2) / 50)"
FLOW_BALANCE = "Math.min(x1, x2) / Math.max(x1, x2)"
NEAR_SETPOINT_2 = "Math.max(0, 1 - Math.abs(x1 - x2) / 2)"
BELOW_LIMIT_30 = "Math.max(0, Math.min(1, (x2 - x1) / 30))"
BELOW_LIMIT_40 = "Math.max(0, Math.min(1, (x2 - x1) / 40))"
BELOW_LIMIT_REL = "Math.max(0, Math.min(1, (x2 - x1) / x2))"
CW_RISE_9 = "Math.max(0, 1 - Math.abs(x2 - x1 - 9) / 9)"
RATIO = "Math.min(1, x1 / x2)"
COLD_GAS_18 = "Math.max(0, 1 - Math.abs(x1 - x2 - 18) / 10)"

# (area, tag, description, engineering unit, unit 1 value, unit 2 value)
POINTS = [
    ("BLR", "HAD10CP101", "Drum pressure", "MPa", 17.20, 17.35),
    ("BLR", "LBA10CP101", "Main steam pressure", "MPa", 16.70, 16.75),
    ("BLR", "LBA10CT101", "Main steam temperature, left", "°C", 540.5, 541.2),
    ("BLR", "LBA10CT102", "Main steam temperature, right", "°C", 538.0, 532.4),
    ("BLR", "LAB10CF101", "Feedwater flow", "t/h", 1020.0, 998.0),
    ("BLR", "LBA10CF101", "Main steam flow", "t/h", 1005.0, 962.0),
    ("BLR", "HAD10CL101", "Drum level", "mm", -12.0, 18.0),
    ("BLR", "HBK10CP101", "Furnace pressure", "kPa", -0.10, -0.05),
    ("BLR", "HBK10CP901", "Furnace pressure high trip", "kPa", 0.75, 0.75),
    ("BLR", "HHA10CR101", "Flame intensity, burner row A", "p.u.", 1.35, 1.10),
    ("BLR", "HNA10CQ101", "Flue gas O2", "%", 3.4, 3.9),
    ("BLR", "HNA10CQ901", "Flue gas O2 setpoint", "%", 3.0, 3.0),
    ("TUR", "MAV10CP101", "Lube oil header pressure", "bar", 3.2, 3.0),
    ("TUR", "MAV10CP901", "Lube oil pressure low alarm", "bar", 2.4, 2.4),
    ("TUR", "MAD10CY101", "Bearing 1 vibration", "mm/s", 6.2, 6.6),
    ("TUR", "MAD10CY901", "Bearing vibration alarm", "mm/s", 7.1, 7.1),
    ("TUR", "MAD10CT101", "Bearing 1 metal temperature", "°C", 82.0, 87.5),
    ("TUR", "MAD10CT901", "Bearing metal temperature alarm", "°C", 107.0, 107.0),
    ("TUR", "MAG10CP101", "Condenser back pressure", "kPa", 5.2, 6.1),
    ("TUR", "MAG10CP901", "Condenser back pressure alarm", "kPa", 12.0, 12.0),
    ("TUR", "PAB10CT101", "Circulating water inlet temperature", "°C", 24.0, 24.5),
    ("TUR", "PAB10CT201", "Circulating water outlet temperature", "°C", 32.5, 34.8),
    ("GEN", "MKA10CT101", "Stator winding temperature", "°C", 88.0, 93.0),
    ("GEN", "MKA10CT901", "Stator winding temperature alarm", "°C", 120.0, 120.0),
    ("GEN", "MKA10CR101", "Stator insulation resistance", "GΩ", 1.6, 1.2),
    ("GEN", "MKA10CF101", "Generator frequency", "Hz", 50.02, 49.98),
    ("GEN", "MKA10CF901", "Under-frequency trip", "Hz", 49.2, 49.2),
    ("GEN", "MKG10CQ101", "Hydrogen purity", "%", 98.2, 97.9),
    ("GEN", "MKG10CQ901", "Hydrogen purity alarm", "%", 97.5, 97.5),
    ("GEN", "MKG10CP101", "Hydrogen pressure", "MPa", 0.41, 0.40),
    ("GEN", "MKG10CP901", "Rated hydrogen pressure", "MPa", 0.42, 0.42),
    ("GEN", "MKG10CT101", "Cold gas temperature", "°C", 42.0, 43.5),
    ("GEN", "MKA10CE101", "Active power", "MW", 312.0, 287.0),
]

# Systems of a unit: (system number, code, description, [subsystems]); a
# subsystem is (code, description, weights, condition tags, [items]); an item
# is (code, description, first tag, second tag or None, formula).
SYSTEMS = [
    ("1", "BLR", "Boiler", [
        ("SW", "Steam-water circuit", "2,1,1", ["level"], [
            ("DRUM_DP", "Drum to main steam pressure drop", "HAD10CP101", "LBA10CP101", "0"),
            ("MST_LR", "Main steam temperature, left/right agreement", "LBA10CT101", "LBA10CT102", AGREE_50),
            ("FW_BAL", "Feedwater / main steam flow balance", "LAB10CF101", "LBA10CF101", FLOW_BALANCE),
        ]),
        ("CMB", "Furnace and combustion", "1,1,1", ["service"], [
            ("FURN_TRIP", "Furnace pressure distance to high trip", "HBK10CP101", "HBK10CP901", "1"),
            ("FLAME_A", "Burner row A flame intensity", "HHA10CR101", None, "2"),
            ("O2_SP", "Flue gas O2 near setpoint", "HNA10CQ101", "HNA10CQ901", NEAR_SETPOINT_2),
        ]),
    ]),
    ("2", "TUR", "Turbine", [
        ("BRG", "Bearings and lube oil", "1,2,1", ["bearing"], [
            ("LUBE_P", "Lube oil pressure above low alarm", "MAV10CP101", "MAV10CP901", "0"),
            ("BRG1_VIB", "Bearing 1 vibration distance to alarm", "MAD10CY101", "MAD10CY901", "1"),
            ("BRG1_TMP", "Bearing 1 metal temperature margin", "MAD10CT101", "MAD10CT901", BELOW_LIMIT_30),
        ]),
        ("CND", "Condenser and circulating water", "1,1", ["service"], [
            ("BACKP", "Condenser back pressure margin", "MAG10CP101", "MAG10CP901", BELOW_LIMIT_REL),
            ("CW_RISE", "Circulating water temperature rise", "PAB10CT101", "PAB10CT201", CW_RISE_9),
        ]),
    ]),
    ("3", "GEN", "Generator", [
        ("STA", "Stator", "2,1,1", ["service"], [
            ("WDG_TMP", "Stator winding temperature margin", "MKA10CT101", "MKA10CT901", BELOW_LIMIT_40),
            ("INSUL", "Stator insulation resistance", "MKA10CR101", None, "2"),
            ("FREQ", "Frequency distance to under-frequency trip", "MKA10CF101", "MKA10CF901", "1"),
        ]),
        ("H2", "Hydrogen cooling", "1,1,1", ["purity"], [
            ("H2_PUR", "Hydrogen purity above alarm", "MKG10CQ101", "MKG10CQ901", "0"),
            ("H2_P", "Hydrogen pressure against rating", "MKG10CP101", "MKG10CP901", RATIO),
            ("COLD_GAS", "Cold gas temperature over cooling water", "MKG10CT101", "PAB10CT101", COLD_GAS_18),
        ]),
    ]),
]
SYSTEM_WEIGHTS = {"BLR": "3,2", "TUR": "1,1", "GEN": "1,1"}
UNIT_WEIGHTS = "3,2,2"  # boiler, turbine, generator

# Conditions per unit: (tag, description, point tags, JavaScript code).
CONDITIONS = [
    ("service", "Unit in service (active power above 50 MW)", ["MKA10CE101"], "x1>50"),
    ("level", "Drum level within ±100 mm", ["HAD10CL101"], "x1>-100&&x1<100"),
    ("bearing", "Bearing temperature normal under load", ["MAD10CT101", "MKA10CE101"], "x1<90&&x2>10"),
    ("purity", "Hydrogen purity above alarm", ["MKG10CQ101", "MKG10CQ901"], "x1>x2"),
]

UNITS = ("1", "2")
TYPE = "1"  # health score

RESULT_COLUMNS = "indice INTEGER, result TEXT, time TEXT"
TABLES = {
    "pointconfigs": "id INTEGER PRIMARY KEY, pointname TEXT, description TEXT, engunit TEXT",
    "scorelist": ("id INTEGER PRIMARY KEY, description TEXT, firstpoint TEXT, secondpoint TEXT, formula TEXT, "
                  "scoreoutput TEXT, " + RESULT_COLUMNS),
    "conditionlist": "id INTEGER PRIMARY KEY, description TEXT, inputlist TEXT, code TEXT, " + RESULT_COLUMNS,
    "subsystemweightlist": ("id INTEGER PRIMARY KEY, unit TEXT, system TEXT, subsystem TEXT, type TEXT, "
                            "description TEXT, scorelist TEXT, weightlist TEXT, conditionlist TEXT, "
                            "scoreoutput TEXT, " + RESULT_COLUMNS),
    "systemweightlist": ("id INTEGER PRIMARY KEY, unit TEXT, system TEXT, type TEXT, description TEXT, "
                         "subsystemlist TEXT, weightlist TEXT, conditionlist TEXT, scoreoutput TEXT, "
                         + RESULT_COLUMNS),
    "unitweightlist": ("id INTEGER PRIMARY KEY, unit TEXT, type TEXT, description TEXT, systemlist TEXT, "
                       "weightlist TEXT, conditionlist TEXT, scoreoutput TEXT, " + RESULT_COLUMNS),
}


def point_name(unit, area, tag):
    return f"U{unit}_{area}:{tag}.PNT"


def _keys(positions):
    return ",".join(str(p) for p in positions)


def plant_rows():
    """The rows of the six tables, without id, indice, result and time, in row order."""
    rows = {name: [] for name in TABLES}
    point_key = {}  # (unit, tag) -> row position
    for unit in UNITS:
        for area, tag, description, engunit, *_values in POINTS:
            point_key[unit, tag] = len(rows["pointconfigs"])
            rows["pointconfigs"].append((point_name(unit, area, tag), description, engunit))
    condition_key = {}
    for unit in UNITS:
        for tag, description, inputs, code in CONDITIONS:
            condition_key[unit, tag] = len(rows["conditionlist"])
            rows["conditionlist"].append((f"Unit {unit}: {description}",
                                          _keys(point_key[unit, t] for t in inputs), code))
    subsystem_rows, system_rows = [], []
    for unit in UNITS:
        service = str(condition_key[unit, "service"])
        system_keys = []
        for system, area, system_name, subsystems in SYSTEMS:
            subsystem_keys = []
            for number, (code, description, weights, conditions, items) in enumerate(subsystems, 1):
                item_keys = []
                for item_code, item_description, first, second, formula in items:
                    item_keys.append(len(rows["scorelist"]))
                    rows["scorelist"].append((
                        item_description, str(point_key[unit, first]),
                        None if second is None else str(point_key[unit, second]),
                        formula, f"U{unit}_{area}_{code}_{item_code}"))
                subsystem_keys.append(len(subsystem_rows))
                subsystem_rows.append((
                    unit, system, str(number), TYPE, description, _keys(item_keys), weights,
                    _keys(condition_key[unit, c] for c in conditions), f"U{unit}_{area}_{code}"))
            system_keys.append(len(system_rows))
            system_rows.append((unit, system, TYPE, system_name, _keys(subsystem_keys), SYSTEM_WEIGHTS[area],
                                service, f"U{unit}_{area}"))
        rows["unitweightlist"].append((unit, TYPE, f"Unit {unit}", _keys(system_keys), UNIT_WEIGHTS, service,
                                       f"U{unit}"))
    rows["subsystemweightlist"] = subsystem_rows
    rows["systemweightlist"] = system_rows
    return rows


def initial_values():
    """Point name -> the value the real-time stand-in starts from."""
    values = {}
    for index, unit in enumerate(UNITS):
        for area, tag, _description, _engunit, *unit_values in POINTS:
            values[point_name(unit, area, tag)] = unit_values[index]
    return values


def write_tables(path, rows, tables=TABLES):
    """Create `tables` in the SQLite file `path` and fill them with `rows` (id and indice numbered here)."""
    with contextlib.closing(sqlite3.connect(path)) as db:
        for name, columns in tables.items():
            db.execute(f"CREATE TABLE {name} ({columns})")
            written = "indice INTEGER" in columns
            if written:  # the write-back selects rows by indice
                db.execute(f"CREATE INDEX {name}_indice ON {name} (indice)")
            for position, row in enumerate(rows.get(name, ())):
                values = (position + 1, *row, *((position, None, None) if written else ()))
                db.execute(f"INSERT INTO {name} VALUES ({', '.join('?' * len(values))})", values)
        db.commit()


def build(path):
    """Write the sample plant into the SQLite file `path`; returns the point values to serve."""
    write_tables(path, plant_rows())
    return initial_values()
