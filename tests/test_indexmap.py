"""Index map reader: indexMap over small CSV files."""
import builtins
import codecs
import csv
import locale
import types

import pytest


@pytest.fixture
def opened(torvex):
    """Routes the module's open and csv.reader through recorders: (args, kwargs, file) and (args, kwargs)."""
    files, readers = [], []

    def recording_open(*args, **kwargs):
        f = builtins.open(*args, **kwargs)
        files.append((args, kwargs, f))
        return f

    def recording_reader(*args, **kwargs):
        readers.append((args, kwargs))
        return csv.reader(*args, **kwargs)

    torvex.open = recording_open
    torvex.csv = types.SimpleNamespace(reader=recording_reader)
    return types.SimpleNamespace(files=files, readers=readers)


@pytest.fixture
def bare(torvex):
    # indexMap reads no engine state, so an engine without any attribute serves.
    return torvex.HealthyScoringSystem.__new__(torvex.HealthyScoringSystem)


def nested(mapping):
    """Comparable form that keeps the key order of both levels."""
    return [(key, list(row.items())) for key, row in mapping.items()]


@pytest.mark.parametrize("text, expected", [
    ("", {}),
    ("id,a,b\n", {}),
    ("id,a,b\n1,x,y\n2,z,w\n", {"1": {"a": "x", "b": "y"}, "2": {"a": "z", "b": "w"}}),
    ("id,a,b\r\n1,x,y\r\n", {"1": {"a": "x", "b": "y"}}),
    ("id\n1\n2\n", {"1": {}, "2": {}}),
    ("id,a\n1,x,extra,more\n", {"1": {"a": "x"}}),
    ("id,a\n1,x\n2,y\n1,z\n", {"1": {"a": "z"}, "2": {"a": "y"}}),
    ("id,a,a\n1,x,y\n", {"1": {"a": "y"}}),
    ("\nid,a\n1,x\n", {"id": {}, "1": {}}),
    ('"i\nd",a\n1,x\n', {"i\nd": {}, "1": {}}),
    ("id, a \n 1 , x \n", {" 1 ": {" a ": " x "}}),
    ("id,v\n007,007\n", {"007": {"v": "007"}}),
    ('id,a\n1,"say ""hi"", twice"\n', {"1": {"a": 'say "hi", twice'}}),
    ("id,b,a\n1,,\n", {"1": {"b": "", "a": ""}}),
])
def test_index_map(bare, opened, tmp_path, text, expected):
    path = tmp_path / "map.csv"
    path.write_bytes(text.encode())
    result = bare.indexMap(path)
    assert nested(result) == nested(expected)
    [(args, kwargs, f)] = opened.files
    assert (args, kwargs) == ((path, "r"), {}) and f.closed
    assert opened.readers == [((f,), {})]
    assert bare.__dict__ == {}


@pytest.mark.parametrize("content, error", [
    (b"id,a,b\n1,x\n", IndexError),
    (b"id,a\n\n1,x\n", IndexError),
    (b"id,a\n1," + b"x" * (csv.field_size_limit() + 1) + b"\n", csv.Error),
    (b"id,a\n1,\xff\xfe\n", UnicodeDecodeError),
])
def test_errors_close_the_file(bare, opened, tmp_path, content, error):
    if error is UnicodeDecodeError and codecs.lookup(locale.getpreferredencoding(False)).name != "utf-8":
        pytest.skip("the default text encoding is not UTF-8")
    path = tmp_path / "map.csv"
    path.write_bytes(content)
    with pytest.raises(error):
        bare.indexMap(str(path))
    [(_, _, f)] = opened.files
    assert f.closed


def test_missing_file(bare, opened, tmp_path):
    with pytest.raises(FileNotFoundError):
        bare.indexMap(str(tmp_path / "absent.csv"))
    assert opened.files == []


def test_file_name_by_keyword(bare, tmp_path):
    path = tmp_path / "map.csv"
    path.write_text("id,a\nk,v\n")
    assert bare.indexMap(csvFileName=str(path)) == {"k": {"a": "v"}}
