"""The engine's steps written plainly in Python, the reference of the differential test.

`HealthyScoringSystem` here has the name, attributes and method names of
TORVEX's engine class (so that their messages read alike) and does each step
the way a Python programmer would write it. It carries the module's own mends
too: negative values written into formula texts in parentheses, a bounded
real-time request, and the write-back's guards before its first statement
(results in line with their rows, no NUL in a result text), with the module's
messages, so that both raise the same errors and send the same statements.

Like the module it reads `config`, `np`, `execjs`, `requests`, `pymssql`,
`time`, `MSSQL` and `get_now_data` from its globals at each use, so a test
binds its doubles here exactly as it binds them in TORVEX.

Two places are written out where the short numpy form would differ from the
module in ways that the engine leaves open: the weighted sum is formed left to
right in plain double arithmetic (numpy's dot may fuse or reorder), and each
child score is multiplied by its weight with Python's `*`, so that a child
score that is no number fails as that product fails.
"""
import time

import config
import execjs
import numpy
import numpy as np
import pymssql
import requests


class MSSQL:
    def __init__(self, host, user, pwd, database):
        self.host = host
        self.user = user
        self.pwd = pwd
        self.db = database

    def __GetConnect(self):
        if not self.db:
            raise NameError("没有设置数据库信息")
        self.conn = pymssql.connect(host=self.host, user=self.user, password=self.pwd, database=self.db,
                                    port=config._PORT, charset="utf8")
        cur = self.conn.cursor()
        if not cur:
            raise NameError("连接数据库失败")
        return cur

    def ExecQuery(self, sql):
        cur = self.__GetConnect()
        cur.execute(sql)
        resList = cur.fetchall()
        for i in range(len(resList)):
            resList[i] = resList[i][1:]
        desc = cur.description
        desc = desc[:0] + desc[1:]
        result = [dict(zip([d[0] for d in desc], row)) for row in resList]
        self.conn.close()
        return result

    def ExecNonQuery(self, sql):
        cur = self.__GetConnect()
        cur.execute(sql)
        self.conn.commit()
        self.conn.close()


def get_now_data(items):
    url = "http://" + str(config._EXA_IP) + ":9000/exawebapi/exanow/getfloatvaluebatch"
    headers = {"Content-Type": "application/json;charset=utf-8"}
    data = {"ItemNames": items}
    timeout = getattr(config, "_EXA_TIMEOUT", 30)  # a service that never answers must not block the pass
    res = requests.get(url, headers=headers, params=data, timeout=timeout)
    response = res.text.replace("[", "").replace("]", "")
    return float(response)


_MISSING = object()


def setting(name, fallback=None):
    value = getattr(config, name, _MISSING)
    if value is not _MISSING:
        return value
    if fallback is None:
        raise AttributeError(f"the settings module config has no {name}: it names the database connection")
    return fallback


def open_database():
    return MSSQL(host=setting("_DB_HOST"), user=setting("_DB_USER", "sa"), pwd=setting("_DB_PWD"),
                 database=setting("_DB_NAME", "TORVEX"))


def value_text(value):
    """str(value), in parentheses when it begins with a minus sign."""
    text = str(value)
    return "(" + text + ")" if text.startswith("-") else text


def quoted(text):
    return "N'" + text.replace("'", "''") + "'"


def weighted_mean(scores, weights):
    """sum(s * w) / sum(w), left to right; a zero total gives inf or nan, silently."""
    with numpy.errstate(all="ignore"):
        weighted = 0.0
        for s, w in zip(scores, weights):
            weighted = weighted + s * w
        total = 0.0
        for w in weights:
            total += w
        return (numpy.float64(weighted) / numpy.float64(total)).item()


def check_alignment(engine, ranges):
    """Every score position must go to the row whose scoreoutput it carries."""
    names = list(engine.outputData.keys())
    for table, begin, end in ranges:
        end = len(names) if end is None else min(end, len(names))
        if begin >= end:
            continue
        rows = list(getattr(engine, table).values())
        for pos in range(begin, end):
            n, name = pos - begin, names[pos]
            if n >= len(rows):
                raise ValueError(f"outputScore: results are out of line with the rows: {table} has no row {n} "
                                 f"for the result {name!r}; nothing was written")
            expected = rows[n]["scoreoutput"]
            if name != expected:
                raise ValueError(f"outputScore: results are out of line with the rows: {table} row {n} has "
                                 f"scoreoutput {expected!r} but would receive the result of {name!r}; "
                                 "nothing was written")


def check_text(result, table, n):
    """The driver hands a statement on as a C string: a NUL in a result text would cut it short."""
    if "\0" in str(result):
        raise ValueError(f"outputScore: the result for {table} row {n} contains a NUL character, at which the "
                         "driver would cut the statement short; nothing was written")


def check_texts(engine, conditions, ranges):
    """Every result text, before the first statement.

    A missing condition result ends the check: the call stops there itself, with no score written.
    """
    for n in range(conditions):
        try:
            result = engine.conditionMap[str(n)]
        except KeyError:
            return
        check_text(result, "conditionlist", n)
    values = list(engine.outputData.values())
    for table, begin, end in ranges:
        end = len(values) if end is None else min(end, len(values))
        for pos in range(begin, end):
            check_text(values[pos], table, pos - begin)


class HealthyScoringSystem:
    def __init__(self):
        ms = open_database()
        conditionlist = ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[conditionlist]")
        pointconfigs = ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[pointconfigs]")
        scorelist = ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[scorelist]")
        subsystemweightlist = ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[subsystemweightlist]")
        systemweightlist = ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[systemweightlist]")
        unitweightlist = ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[unitweightlist]")
        self.conditionlist = dict(zip([str(i) for i in range(len(conditionlist))], conditionlist))
        self.pointconfigs = dict(zip([str(i) for i in range(len(pointconfigs))], pointconfigs))
        self.scorelist = dict(zip([str(i) for i in range(len(scorelist))], scorelist))
        self.subsystemweightlist = dict(zip([str(i) for i in range(len(subsystemweightlist))], subsystemweightlist))
        self.systemweightlist = dict(zip([str(i) for i in range(len(systemweightlist))], systemweightlist))
        self.unitweightlist = dict(zip([str(i) for i in range(len(unitweightlist))], unitweightlist))
        self.inputData = {}
        self.conditionMap = {}
        self.outputData = {}
        self.time = time.time()

    def getInputDate(self):
        for value in self.pointconfigs.values():
            self.inputData[value["pointname"]] = get_now_data(value["pointname"])
        self.time = time.time()

    def _point(self, key):
        return self.inputData[self.pointconfigs[key]["pointname"]]

    def Scoring(self):
        for key, item in self.scorelist.items():
            x1 = self._point(item["firstpoint"])
            formula = item["formula"]
            if formula == "0":
                x2 = self._point(item["secondpoint"])
                score = np.clip(x1 - x2, 0, 1)
            elif formula == "1":
                x2 = self._point(item["secondpoint"])
                score = np.clip(abs(x1 - x2), 0, 1)
            elif formula == "2":
                score = np.tanh(x1)
            else:
                x2 = self._point(item["secondpoint"])
                score = execjs.eval(formula.replace("x1", value_text(x1)).replace("x2", value_text(x2)))
            self.outputData[item["scoreoutput"]] = score

    def Conditioning(self):
        for key, row in self.conditionlist.items():
            inputlist = row["inputlist"].split(",")
            formula = row["code"]
            n = len(inputlist)
            for i in range(n):
                k = n - i
                value = self._point(inputlist[k - 1])
                formula = formula.replace("x" + str(k), value_text(value))
            self.conditionMap[key] = execjs.eval(formula)

    def weightedSumScoring(self, level):
        switch = {
            "subsystem": [self.subsystemweightlist, self.scorelist, "scorelist"],
            "system": [self.systemweightlist, self.subsystemweightlist, "subsystemlist"],
            "unit": [self.unitweightlist, self.systemweightlist, "systemlist"],
        }
        currentlevellist, nextlevellist, nextlevelliststr = switch[level]
        for key, row in currentlevellist.items():
            scoreindexlist = row[nextlevelliststr].split(",")
            scorelist = []
            for scoreindex in scoreindexlist:
                scorelist.append(self.outputData[nextlevellist[scoreindex]["scoreoutput"]])
            weightlist = [float(w) for w in row["weightlist"].split(",")]
            n = len(scorelist)
            numpy.array(weightlist).reshape(n, 1)  # one weight per child
            score = weighted_mean(scorelist, weightlist)
            self.outputData[row["scoreoutput"]] = np.float64(score)

    def getScore(self, unit=None, system=None, subsystem=None, type=None):
        if subsystem != None:  # noqa: E711 - the lookup is defined by these comparisons
            table = self.subsystemweightlist
            columns = [("unit", unit), ("system", system), ("subsystem", subsystem), ("type", type)]
        elif system != None and subsystem == None:  # noqa: E711
            table = self.systemweightlist
            columns = [("unit", unit), ("system", system), ("type", type)]
        elif unit != None and system == None:  # noqa: E711
            table = self.unitweightlist
            columns = [("unit", unit), ("type", type)]
        else:
            return None
        for key, row in table.items():
            if all(row[column] == argument for column, argument in columns):
                return self.outputData[row["scoreoutput"]]
        return None

    def outputScore(self):
        nowtime = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(self.time))
        ms = open_database()
        score = len(self.scorelist)
        subsy = score + len(self.subsystemweightlist)
        syste = subsy + len(self.systemweightlist)
        ranges = [("scorelist", 0, score), ("subsystemweightlist", score, subsy),
                  ("systemweightlist", subsy, syste), ("unitweightlist", syste, None)]
        check_alignment(self, ranges)
        conditions = len(self.conditionlist)
        check_texts(self, conditions, ranges)

        def send(table, n, result):
            ms.ExecNonQuery(f"UPDATE [TORVEX].[dbo].[{table}] SET [result] = {quoted(str(result))}, "
                            f"[time] = {quoted(nowtime)} WHERE [indice] = {n}")

        for n in range(conditions):
            send("conditionlist", n, self.conditionMap[str(n)])
        for table, begin, end in ranges:
            for n, value in enumerate(list(self.outputData.values())[begin:end]):
                send(table, n, value)
