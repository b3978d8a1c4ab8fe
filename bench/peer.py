"""The engine's steps written plainly in Python: the yardstick of the benches.

`PeerEngine` has the attributes and method names of TORVEX's
HealthyScoringSystem and does what each step is described to do, the way a
Python programmer would write it: numpy for the built-in formulas and the
weighted means, `execjs.eval` for JavaScript, pymssql behind an `MSSQL` class,
`requests.get` for the real-time values. It carries the module's mends too
(negative values in parentheses, a bounded request, the write-back's alignment
check), so both write the same statements and produce the same results.

Like the module it reads `config`, `np`, `execjs`, `requests`, `pymssql`,
`time`, `MSSQL` and `get_now_data` from its globals at each use. Never shipped.
"""
import time

import config
import execjs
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
    res = requests.get(url, headers=headers, params=data, timeout=getattr(config, "_EXA_TIMEOUT", 30))
    response = res.text.replace("[", "").replace("]", "")
    return float(response)


def open_database():
    return MSSQL(host=config._DB_HOST, user=getattr(config, "_DB_USER", "sa"), pwd=config._DB_PWD,
                 database=getattr(config, "_DB_NAME", "TORVEX"))


def value_text(value):
    """str(value), in parentheses when it begins with a minus sign."""
    text = str(value)
    return "(" + text + ")" if text.startswith("-") else text


def quoted(text):
    return "N'" + text.replace("'", "''") + "'"


class PeerEngine:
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
            n = len(scorelist)
            scores = np.array(scorelist).reshape(1, n)
            weights = np.array(weightlist).reshape(n, 1)
            score = np.dot(scores, weights)[0, 0] / np.sum(weightlist)
            self.outputData[row["scoreoutput"]] = score

    def getScore(self, unit=None, system=None, subsystem=None, type=None):
        if subsystem != None:  # noqa: E711 - the lookup is defined by these tests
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

        names = list(self.outputData.keys())
        for table, begin, end in ranges:
            rows = list(getattr(self, table).values())
            for n, name in enumerate(names[begin:end]):
                if n >= len(rows) or rows[n]["scoreoutput"] != name:
                    raise ValueError(f"outputScore: results are out of line with the rows: {table} row {n}")

        def send(table, n, result):
            ms.ExecNonQuery(f"UPDATE [TORVEX].[dbo].[{table}] SET [result] = {quoted(str(result))}, "
                            f"[time] = {quoted(nowtime)} WHERE [indice] = {n}")

        for n in range(len(self.conditionlist)):
            send("conditionlist", n, self.conditionMap[str(n)])
        for table, begin, end in ranges:
            for n, value in enumerate(list(self.outputData.values())[begin:end]):
                send(table, n, value)
