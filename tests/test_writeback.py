"""Result write-back: the exact UPDATE statements outputScore sends, through a recording MSSQL."""
import re
import time
import types

import numpy as np
import pytest

SCORE_TABLES = ["scorelist", "subsystemweightlist", "systemweightlist", "unitweightlist"]
STAMP_FORMAT = "%Y-%m-%d %H:%M:%S"
T0 = 1700000000.0


def passed(torvex, conditions=(), stamp=T0, **levels):
    """An engine after a pass: condition results, and per score table a list of (output name, score)."""
    e = torvex.HealthyScoringSystem.__new__(torvex.HealthyScoringSystem)
    e.time, e.pointconfigs, e.inputData = stamp, {}, {}
    e.conditionlist = {str(n): {"inputlist": "0", "code": "x1"} for n in range(len(conditions))}
    e.conditionMap = {str(n): result for n, result in enumerate(conditions)}
    e.outputData = {}
    for table in SCORE_TABLES:
        entries = levels.get(table, [])
        setattr(e, table, {str(n): {"scoreoutput": name} for n, (name, _) in enumerate(entries)})
        e.outputData.update(entries)
    return e


def update(table, n, result, stamp):
    return f"UPDATE [TORVEX].[dbo].[{table}] SET [result] = N'{result}', [time] = N'{stamp}' WHERE [indice] = {n}"


def stamp_of(seconds):
    return time.strftime(STAMP_FORMAT, time.localtime(seconds))


@pytest.fixture
def db(torvex):
    """Replaces MSSQL by a recorder; the returned log holds ("MSSQL", args, kwargs) and ("exec", sql) in order."""
    log = []

    class RecordingMSSQL:
        fail_at = None

        def __init__(self, *args, **kwargs):
            log.append(("MSSQL", args, list(kwargs.items())))

        def ExecNonQuery(self, sql):
            log.append(("exec", sql))
            if len(statements(log)) == RecordingMSSQL.fail_at:
                raise RuntimeError("the server went away")

    torvex.MSSQL = RecordingMSSQL
    return types.SimpleNamespace(log=log, cls=RecordingMSSQL)


def statements(log):
    return [entry[1] for entry in log if entry[0] == "exec"]


EIGHT = dict(
    conditions=[True, False],
    scorelist=[("i0", np.float64(1.0)), ("i1", np.float64(0.5)), ("i2", np.float64(0.0))],
    subsystemweightlist=[("s0", np.float64(0.625))],
    systemweightlist=[("y0", np.float64(0.625))],
    unitweightlist=[("u0", np.float64(0.625))],
)


class TestStatements:
    def test_complete_pass_sends_eight_statements_in_order(self, torvex, db):
        e = passed(torvex, **EIGHT)
        assert e.outputScore() is None
        s = stamp_of(T0)
        assert statements(db.log) == [
            update("conditionlist", 0, "True", s), update("conditionlist", 1, "False", s),
            update("scorelist", 0, "1.0", s), update("scorelist", 1, "0.5", s), update("scorelist", 2, "0.0", s),
            update("subsystemweightlist", 0, "0.625", s), update("systemweightlist", 0, "0.625", s),
            update("unitweightlist", 0, "0.625", s),
        ]
        assert [entry[0] for entry in db.log] == ["MSSQL"] + ["exec"] * 8

    @pytest.mark.parametrize("result, text", [
        (True, "True"), (np.float64(1.0), "1.0"), (np.float64(0.625), "0.625"), (1.0, "1.0"), (0, "0"),
        (1e-05, "1e-05"), (0.0001, "0.0001"), (1e+16, "1e+16"), (-1.5, "-1.5"), (np.float64("nan"), "nan"),
        (None, "None"), ("it's", "it''s"), ("''", "''''"), ("x'); DROP TABLE scorelist; --", "x''); DROP TABLE scorelist; --"),
        ("温度 ok", "温度 ok"),
    ])
    def test_result_text(self, torvex, db, result, text):
        e = passed(torvex, conditions=[result], scorelist=[("i0", result)])
        e.outputScore()
        s = stamp_of(T0)
        assert statements(db.log) == [update("conditionlist", 0, text, s), update("scorelist", 0, text, s)]

    def test_one_stamp_from_time_attribute_fraction_dropped(self, torvex, db):
        e = passed(torvex, stamp=T0 + 0.9, **EIGHT)
        e.outputScore()
        sent = statements(db.log)
        assert len(sent) == 8
        assert {re.search(r"\[time\] = N'([^']*)'", sql).group(1) for sql in sent} == {stamp_of(T0)}
        assert stamp_of(T0) != stamp_of(T0 + 1)

    def test_stamp_formed_first_through_module_time(self, torvex, db):
        broken_down = object()
        fake = types.SimpleNamespace(
            localtime=lambda *a: db.log.append(("localtime",) + a) or broken_down,
            strftime=lambda *a: db.log.append(("strftime",) + a) or "STAMP'",
        )
        torvex.time = fake
        e = passed(torvex, conditions=[True], stamp=12.5)
        e.outputScore()
        assert db.log[:2] == [("localtime", 12.5), ("strftime", STAMP_FORMAT, broken_down)]
        assert db.log[2][0] == "MSSQL"
        assert statements(db.log) == [update("conditionlist", 0, "True", "STAMP''")]

    def test_empty_tables_send_nothing_but_create_mssql(self, torvex, db):
        e = passed(torvex)
        del e.conditionMap  # not read when there are no condition rows
        e.outputScore()
        assert [entry[0] for entry in db.log] == ["MSSQL"]

    def test_aggregation_not_run_writes_conditions_and_items_only(self, torvex, db):
        e = passed(torvex, conditions=[True], scorelist=[("i0", 0.5), ("i1", 1.0)])
        e.subsystemweightlist = {"0": {"scoreoutput": "s0"}}
        e.systemweightlist = {"0": {"scoreoutput": "y0"}}
        e.unitweightlist = {"0": {"scoreoutput": "u0"}}
        e.outputScore()
        s = stamp_of(T0)
        assert statements(db.log) == [
            update("conditionlist", 0, "True", s), update("scorelist", 0, "0.5", s), update("scorelist", 1, "1.0", s)]

    def test_partial_levels_cut_at_end_of_values(self, torvex, db):
        e = passed(torvex, scorelist=[("i0", 0.5)], subsystemweightlist=[("s0", 0.5), ("s1", 0.25)])
        e.systemweightlist = {"0": {"scoreoutput": "y0"}}
        e.outputScore()
        s = stamp_of(T0)
        assert statements(db.log) == [update("scorelist", 0, "0.5", s), update("subsystemweightlist", 0, "0.5", s),
                                      update("subsystemweightlist", 1, "0.25", s)]

    def test_conditions_by_row_number_text_not_by_table_keys(self, torvex, db):
        e = passed(torvex)
        e.conditionlist = {"b": {}, "a": {}}
        e.conditionMap = {"1": "second", "0": "first", "a": "never"}
        e.outputScore()
        s = stamp_of(T0)
        assert statements(db.log) == [update("conditionlist", 0, "first", s), update("conditionlist", 1, "second", s)]

    def test_missing_condition_result_is_key_error_before_any_statement(self, torvex, db):
        e = passed(torvex, conditions=[True, False], scorelist=[("i0", 0.5)])
        e.conditionMap = {}
        with pytest.raises(KeyError) as excinfo:
            e.outputScore()
        assert excinfo.value.args == ("0",)
        assert statements(db.log) == []

    def test_missing_later_condition_result_stops_after_earlier_rows(self, torvex, db):
        e = passed(torvex, conditions=[True, False], scorelist=[("i0", 0.5)])
        del e.conditionMap["1"]
        with pytest.raises(KeyError) as excinfo:
            e.outputScore()
        assert excinfo.value.args == ("1",)
        assert statements(db.log) == [update("conditionlist", 0, "True", stamp_of(T0))]

    def test_statement_failure_stops_the_call(self, torvex, db):
        db.cls.fail_at = 3
        e = passed(torvex, **EIGHT)
        with pytest.raises(RuntimeError, match="went away"):
            e.outputScore()
        assert len(statements(db.log)) == 3

    def test_values_taken_anew_for_each_table(self, torvex, db):
        e = passed(torvex, scorelist=[("i0", 0.5)], subsystemweightlist=[("s0", 0.5)])

        def exec_and_change(self, sql):
            db.log.append(("exec", sql))
            e.outputData["s0"] = 0.125

        db.cls.ExecNonQuery = exec_and_change
        e.outputScore()
        assert statements(db.log)[1] == update("subsystemweightlist", 0, "0.125", stamp_of(T0))

    def test_second_call_writes_again_with_current_time(self, torvex, db):
        e = passed(torvex, conditions=[True])
        e.outputScore()
        e.time = T0 + 3600
        e.outputScore()
        assert statements(db.log) == [update("conditionlist", 0, "True", stamp_of(T0)),
                                      update("conditionlist", 0, "True", stamp_of(T0 + 3600))]
        assert [entry[0] for entry in db.log] == ["MSSQL", "exec", "MSSQL", "exec"]


class TestMisalignedResultsRefused:
    @pytest.mark.parametrize("levels, outputData, table, row, names", [
        # two items share an output name: the subsystem score lands on item row 1
        (dict(scorelist=[("alpha", 0.1), ("alpha", 0.2)], subsystemweightlist=[("sigma", 0.3)]),
         {"alpha": 0.2, "sigma": 0.3}, "scorelist", 1, ("alpha", "sigma")),
        # the system level computed before the subsystem level
        (dict(scorelist=[("i0", 0.1)], subsystemweightlist=[("sub", 0.2)], systemweightlist=[("sys", 0.3)]),
         {"i0": 0.1, "sys": 0.3, "sub": 0.2}, "subsystemweightlist", 0, ("sub", "sys")),
        # a foreign entry among the item scores
        (dict(scorelist=[("i0", 0.1), ("i1", 0.2)]), {"i0": 0.1, "stray": 9.0, "i1": 0.2}, "scorelist", 1, ("i1", "stray")),
        # a foreign entry after the unit scores
        (dict(scorelist=[("i0", 0.1)], subsystemweightlist=[("sub", 0.2)], systemweightlist=[("sys", 0.3)],
              unitweightlist=[("uni", 0.4)]),
         {"i0": 0.1, "sub": 0.2, "sys": 0.3, "uni": 0.4, "stray": 9.0}, "unitweightlist", 1, ("stray",)),
    ])
    def test_refused_before_any_statement(self, torvex, db, levels, outputData, table, row, names):
        e = passed(torvex, conditions=[True], **levels)
        e.outputData = outputData
        with pytest.raises(ValueError) as excinfo:
            e.outputScore()
        message = str(excinfo.value)
        assert table in message and re.search(rf"\b{row}\b", message)
        assert all(name in message for name in names)
        assert statements(db.log) == []


class TestConnectionSettings:
    @pytest.mark.parametrize("absent, user, database", [
        ((), "operator", "PLANT"), (("_DB_USER",), "sa", "PLANT"), (("_DB_NAME",), "operator", "TORVEX"),
        (("_DB_USER", "_DB_NAME"), "sa", "TORVEX"),
    ])
    def test_mssql_from_settings(self, torvex, settings, monkeypatch, db, absent, user, database):
        settings._DB_HOST, settings._DB_USER, settings._DB_PWD, settings._DB_NAME = "10.0.0.5", "operator", "s3cret", "PLANT"
        for name in absent:
            monkeypatch.delattr(settings, name)
        passed(torvex).outputScore()
        assert db.log == [("MSSQL", (), [("host", "10.0.0.5"), ("user", user), ("pwd", "s3cret"), ("database", database)])]

    def test_settings_read_at_each_call(self, torvex, settings, db):
        e = passed(torvex)
        for host in ("10.0.0.5", "10.0.0.6"):
            settings._DB_HOST = host
            e.outputScore()
        assert [dict(entry[2])["host"] for entry in db.log] == ["10.0.0.5", "10.0.0.6"]
