"""The engine's steps written plainly in Python, the reference of the differential test.

`HealthyScoringSystem` here has the name, attributes and method names of
TORVEX's engine class (so that their messages read alike) and does each step
the way a Python programmer would write it. It carries the module's own mends
too: negative values written into formula texts in parentheses, a bounded
real-time request, and the write-back's guards before its first statement
(results in line with their rows, no NUL in a result text), with the module's
messages, so that both raise the same errors and send the same statements.

Like the module it reads `config`, `np`, `execjs`, `csv`, `requests`, `pymssql`,
`time`, `MSSQL` and `get_now_data` from its globals at each use, so a test
binds its doubles here exactly as it binds them in TORVEX. The builtins that
the steps call by name (`str`, `len`, `range`, `zip`, `dict`, `list`,
`float`, `abs`) are called by name too, so a test may bind those as well;
the peer's own checks and helpers reach them through the `_builtin` aliases
below, which such a binding leaves alone.

Two places are written out where the short numpy form would differ from the
module in ways that the engine leaves open: the weighted sum is formed left to
right in plain double arithmetic (numpy's dot may fuse or reorder), and each
child score is multiplied by its weight with Python's `*`, so that a child
score that is no number fails as that product fails.
"""
import builtins as _builtin
import csv
import operator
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
    url = "http://" + _builtin.str(config._EXA_IP) + ":9000/exawebapi/exanow/getfloatvaluebatch"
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
    """str(value), in parentheses when it is a text that begins with a minus sign."""
    text = str(value)
    if _builtin.isinstance(text, _builtin.str) and _builtin.str.startswith(text, "-"):
        return "".join(["(", text, ")"])
    return text


def quoted(body):
    return "N'" + body + "'"


def weighted_mean(scores, weights):
    """sum(s * w) / sum(w), left to right; a zero total gives inf or nan, silently."""
    with numpy.errstate(all="ignore"):
        weighted = 0.0
        for s, w in _builtin.zip(scores, weights):
            weighted = weighted + s * w
        total = 0.0
        for w in weights:
            total += w
        return (numpy.float64(weighted) / numpy.float64(total)).item()


def positions(cut, count):
    """The positions [begin, end) that slicing `count` values with `cut` takes."""
    begin, end, _ = cut.indices(count)
    return begin, _builtin.max(begin, end)


def check_alignment(engine, ranges):
    """Every score position must go to the row whose scoreoutput it carries."""
    names = _builtin.list(engine.outputData.keys())
    for table, cut in ranges:
        begin, end = positions(cut, _builtin.len(names))
        if begin >= end:
            continue
        rows = _builtin.list(_builtin.getattr(engine, table).values())
        for pos in _builtin.range(begin, end):
            n, name = pos - begin, names[pos]
            if n >= _builtin.len(rows):
                raise ValueError(f"outputScore: results are out of line with the rows: {table} has no row {n} "
                                 f"for the result {name!r}; nothing was written")
            expected = rows[n]["scoreoutput"]
            if name != expected:
                raise ValueError(f"outputScore: results are out of line with the rows: {table} row {n} has "
                                 f"scoreoutput {expected!r} but would receive the result of {name!r}; "
                                 "nothing was written")


def literal_body(text):
    """The text between the quotes of a string literal: every ' doubled; anything else than a str is refused."""
    body = text.replace("'", "''")
    if not _builtin.isinstance(body, _builtin.str):
        raise TypeError(f'can only concatenate str (not "{_builtin.type(body).__name__}") to str')
    return body


def result_body(result, table, n, before_any):
    """str(result) as a literal body; the driver hands a statement on as a C string, which a NUL would cut."""
    body = literal_body(str(result))
    if "\0" in body:
        raise ValueError(f"outputScore: the result for {table} row {n} contains a NUL character, at which the "
                         "driver would cut the statement short" + ("; nothing was written" if before_any else ""))
    return body


class ConditionRows:
    """range(len(self.conditionlist)), taken one by one as needed; what was taken is used again."""

    def __init__(self, engine):
        self.numbers = _builtin.iter(range(len(engine.conditionlist)))
        self.taken = []

    def __iter__(self):
        i = 0
        while True:
            while i >= _builtin.len(self.taken):
                if self.numbers is None:
                    return
                try:
                    self.taken.append(_builtin.next(self.numbers))
                except StopIteration:
                    self.numbers = None
            yield self.taken[i]
            i += 1


def prepare(engine, conditions, ranges):
    """Every result text, before the first statement; (result, body) per condition and per table.

    A missing condition result ends the conditions: the call stops there itself, with no score written.
    """
    condition_texts, score_texts = [], []
    for n in conditions:
        try:
            result = engine.conditionMap[str(n)]
        except KeyError:
            return condition_texts, [[] for _ in ranges]
        condition_texts.append((result, result_body(result, "conditionlist", n, True)))
    values = _builtin.list(engine.outputData.values())
    for table, cut in ranges:
        begin, end = positions(cut, _builtin.len(values))
        score_texts.append([(values[pos], result_body(values[pos], table, pos - begin, True))
                            for pos in _builtin.range(begin, end)])
    return condition_texts, score_texts


def body_for(prepared, i, result, table, n):
    if i < _builtin.len(prepared) and prepared[i][0] is result:
        return prepared[i][1]
    return result_body(result, table, n, False)


class HealthyScoringSystem:
    def __init__(self):
        ms = open_database()
        conditionlist = ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[conditionlist]")
        pointconfigs = ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[pointconfigs]")
        scorelist = ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[scorelist]")
        subsystemweightlist = ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[subsystemweightlist]")
        systemweightlist = ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[systemweightlist]")
        unitweightlist = ms.ExecQuery("SELECT * FROM [TORVEX].[dbo].[unitweightlist]")
        conditionlistkeys = [str(i) for i in range(len(conditionlist))]
        pointconfigskeys = [str(i) for i in range(len(pointconfigs))]
        scorelistkeys = [str(i) for i in range(len(scorelist))]
        subsystemweightlistkeys = [str(i) for i in range(len(subsystemweightlist))]
        systemweightlistkeys = [str(i) for i in range(len(systemweightlist))]
        unitweightlistkeys = [str(i) for i in range(len(unitweightlist))]
        self.conditionlist = dict(zip(conditionlistkeys, conditionlist))
        self.pointconfigs = dict(zip(pointconfigskeys, pointconfigs))
        self.scorelist = dict(zip(scorelistkeys, scorelist))
        self.subsystemweightlist = dict(zip(subsystemweightlistkeys, subsystemweightlist))
        self.systemweightlist = dict(zip(systemweightlistkeys, systemweightlist))
        self.unitweightlist = dict(zip(unitweightlistkeys, unitweightlist))
        self.inputData = {}
        self.conditionMap = {}
        self.outputData = {}
        self.time = time.time()

    def indexMap(self, csvFileName):
        map = {}
        csvFile = open(csvFileName, "r")
        try:
            reader = csv.reader(csvFile)
            colnames = []
            for item in reader:
                if reader.line_num == 1:
                    for cell in item:
                        colnames.append(cell)
                    continue
                details = {}
                for i in range(len(colnames) - 1):
                    details[colnames[i + 1]] = item[i + 1]
                map[item[0]] = details
        except BaseException:
            csvFile.close()
            raise
        csvFile.close()
        return map

    def getInputDate(self):
        for value in self.pointconfigs.values():
            self.inputData[value["pointname"]] = get_now_data(value["pointname"])
        self.time = time.time()

    def _point(self, key):
        return self.inputData[self.pointconfigs[key]["pointname"]]

    def Scoring(self):
        for _key, item in self.scorelist.items():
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
        for _key, row in currentlevellist.items():
            scoreindexlist = row[nextlevelliststr].split(",")
            scorelist = []
            for scoreindex in scoreindexlist:
                scorelist.append(self.outputData[nextlevellist[scoreindex]["scoreoutput"]])
            weightlist = [float(w) for w in row["weightlist"].split(",")]
            n = _builtin.len(scorelist)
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
        for _key, row in table.items():
            if _builtin.all(row[column] == argument for column, argument in columns):
                return self.outputData[row["scoreoutput"]]
        return None

    def outputScore(self):
        nowtime = literal_body(time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(self.time)))
        ms = open_database()
        score = len(self.scorelist)
        subsy = score + len(self.subsystemweightlist)
        syste = subsy + len(self.systemweightlist)
        ranges = [("scorelist", slice(0, score)), ("subsystemweightlist", slice(score, subsy)),
                  ("systemweightlist", slice(subsy, syste)), ("unitweightlist", slice(syste, None))]
        check_alignment(self, ranges)
        conditions = ConditionRows(self)
        condition_texts, score_texts = prepare(self, conditions, ranges)

        def send(table, n, body):
            ms.ExecNonQuery(f"UPDATE [TORVEX].[dbo].[{table}] SET [result] = {quoted(body)}, "
                            f"[time] = {quoted(nowtime)} WHERE [indice] = {operator.index(n)}")

        for i, n in _builtin.enumerate(conditions):
            result = self.conditionMap[str(n)]
            send("conditionlist", n, body_for(condition_texts, i, result, "conditionlist", n))
        for (table, cut), prepared in _builtin.zip(ranges, score_texts):
            n = 0
            for value in list(self.outputData.values())[cut]:
                send(table, n, body_for(prepared, n, value, table, n))
                n = n + 1
