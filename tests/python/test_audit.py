"""ruvo_gate.AuditLog and verify_log: the digest rule, tampering, crashes, concurrent writers."""

import base64
import copy
import hashlib
import hmac
import json
import math
import os
import pickle
import random
import re
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest
import rfc8785
from hypothesis import given, settings, strategies as st

from ruvo_gate import AuditLog, verify_log
from ruvo_gate import _audit, _cli, _jcs, _store

KEY = b"audit key \x00\xff"


def records(path):
    return [json.loads(line) for line in Path(path).read_text().splitlines()]


# RFC 8785's own examples: number forms (IEEE 754 bits -> text), and key order by UTF-16
# code units (U+1F600 sorts before U+FB33, as a surrogate pair).
RFC_NUMBERS = {
    "0000000000000000": "0", "8000000000000000": "0", "0000000000000001": "5e-324",
    "7fefffffffffffff": "1.7976931348623157e+308", "4340000000000000": "9007199254740992",
    "4430000000000000": "295147905179352830000", "44b52d02c7e14af6": "1e+23",
    "444b1ae4d6e2ef50": "1e+21", "3eb0c6f7a0b5ed8c": "9.999999999999997e-7",
    "3eb0c6f7a0b5ed8d": "0.000001", "41b3de4355555554": "333333333.33333325",
    "becbf647612f3696": "-0.0000033333333333333333", "43143ff3c1cb0959": "1424953923781206.2",
}
RFC_KEYS = ["\u20ac", "\r", "\ufb33", "1", "\U0001f600", "\u0080", "\u00f6"]
RFC_KEYS_SORTED = ["\r", "1", "\u0080", "\u00f6", "\u20ac", "\U0001f600", "\ufb33"]


def test_the_digest_is_over_rfc8785_canonical_json(tmp_path):
    numbers = [struct.unpack(">d", bytes.fromhex(bits))[0] for bits in RFC_NUMBERS]
    margins = dict(zip(RFC_KEYS, [0.5, 1.0, 0.25, 0.0, 0.75, math.nan, 1e-7]))
    with AuditLog(tmp_path / "a.jsonl", key=KEY) as log:
        first = log.append({"kind": "decision", "call": "c", "tool": "t", "agent_id": "a",
                            "action_id": "x", "decision": "Certified", "outcome": "Certified",
                            "approved": None, "zone": "Safe", "margins": margins,
                            "binding_constraint": "\r", "drift_budget": numbers[-1],
                            "deterministic_hash": "h", "certificate_id": "i"})
        second = log.append({"kind": "note", "numbers": numbers})
    # Written out by hand, as an auditor without this library would.
    body = (
        '{"action_id":"x","agent_id":"a","approved":null,"binding_constraint":"\\r",'
        '"call":"c","certificate_id":"i","decision":"Certified","deterministic_hash":"h",'
        '"drift_budget":1424953923781206.2,"kind":"decision","margins":{"\\r":1,"1":0,'
        '"\u0080":null,"\u00f6":1e-7,"\u20ac":0.5,"\U0001f600":0.75,"\ufb33":0.25},'
        '"outcome":"Certified","prev":"' + "0" * 64 + '","seq":1,"time":"' + first["time"]
        + '","tool":"t","v":1,"zone":"Safe"}')
    assert first["digest"] == hmac.new(KEY, body.encode(), hashlib.sha256).hexdigest()
    body = ('{"kind":"note","numbers":[' + ",".join(RFC_NUMBERS.values()) + '],"prev":"'
            + first["digest"] + '","seq":2,"time":"' + second["time"] + '","v":1}')
    assert second["digest"] == hmac.new(KEY, body.encode(), hashlib.sha256).hexdigest()
    assert verify_log(tmp_path / "a.jsonl", key=KEY).ok
    assert list(json.loads(Path(tmp_path / "a.jsonl").read_text().splitlines()[0])["margins"]) \
        == RFC_KEYS_SORTED


TEXT = st.text(max_size=8)
NUMBER = st.floats() | st.integers(-2**53 + 1, 2**53 - 1)
RECORDS = st.one_of(
    st.fixed_dictionaries({
        "kind": st.just("decision"), **{k: TEXT for k in (
            "call", "tool", "agent_id", "action_id", "decision", "outcome", "zone",
            "deterministic_hash", "certificate_id", "time", "prev")},
        "approved": st.sampled_from([True, False, None]),
        "margins": st.dictionaries(TEXT, NUMBER | st.none(), max_size=4),
        "binding_constraint": TEXT | st.none(), "drift_budget": NUMBER | st.none(),
        "seq": st.integers(1, 2**53 - 1), "v": st.just(1)}, optional={
            # Fields a caller adds, rendered in key order among the fixed ones.
            "enforced": st.booleans(), "arguments_sha256": TEXT, "a": NUMBER,
            "zz": st.none() | st.integers(2**53 - 3, 2**53 - 1), "é": TEXT,
            "arguments": st.dictionaries(TEXT, NUMBER | TEXT | st.lists(NUMBER), max_size=3)}),
    st.fixed_dictionaries({
        "kind": st.just("outcome"), **{k: TEXT for k in (
            "call", "tool", "agent_id", "action_id", "result", "time", "prev")},
        "seq": st.integers(1, 10**6), "v": st.just(1)}),
    st.fixed_dictionaries({
        "kind": st.just("recovered"), "length": st.integers(0, 10**6), "sha256": TEXT,
        "base64": TEXT, "time": TEXT, "prev": TEXT, "seq": st.integers(1, 10**6),
        "v": st.just(1)}),
)


def finite(value):
    if isinstance(value, dict):
        return {k: finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [finite(v) for v in value]
    return None if isinstance(value, float) and not math.isfinite(value) else value


@settings(max_examples=200, deadline=None)
@given(RECORDS)
def test_the_writers_fast_rendering_is_the_librarys(record):
    assert _jcs.canonical(record, {}) == rfc8785.dumps(finite(record))


@settings(max_examples=100, deadline=None)
@given(st.data())
def test_verify_agrees_with_the_library_on_any_damage(data):
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "a.jsonl"
        with AuditLog(path, sync="never") as log:
            for n in range(3):
                log.append(data.draw(RECORDS.map(lambda r: {
                    k: v for k, v in r.items() if k not in ("seq", "time", "prev", "v")})))
        text = bytearray(path.read_bytes())
        at = data.draw(st.integers(0, len(text) - 1))
        text[at] = data.draw(st.integers(0, 255))
        path.write_bytes(bytes(text))
        fast = verify_log(path)
        check_line, slow = _audit._check_line, _audit._check_any_form
        try:
            _audit._check_line = lambda line, seq, prev, key, numbers: slow(line, seq, prev, key)
            assert fast == verify_log(path)
        finally:
            _audit._check_line = check_line


def write_log(path, count=5, key=KEY):
    with AuditLog(path, key=key, sync="never") as log:
        for n in range(count):
            log.append({"kind": "note", "n": n, "tool": "tool"})
    return path.read_bytes().splitlines(keepends=True)


def forged(lines):
    last = json.loads(lines[-1])
    record = {"kind": "note", "n": 99, "tool": "tool", "prev": last["digest"],
              "seq": last["seq"] + 1, "time": last["time"], "v": 1}
    record["digest"] = hashlib.sha256(rfc8785.dumps(record)).hexdigest()
    return lines + [json.dumps(record).encode() + b"\n"]


TAMPERING = {
    "a changed byte": (lambda ls: ls[:2] + [ls[2].replace(b"tool", b"toal")] + ls[3:], 3,
                       "digest does not recompute"),
    "a deleted line": (lambda ls: ls[:2] + ls[3:], 3, "a gap in seq: expected 3, found 4"),
    "two lines swapped": (lambda ls: [ls[0], ls[2], ls[1]] + ls[3:], 2,
                          "a gap in seq: expected 2, found 3"),
    "a truncated line": (lambda ls: ls[:4] + [ls[4][:30]], 5, "torn tail"),
    "a line cut short": (lambda ls: ls[:1] + [ls[1][:30] + b"\n"] + ls[2:], 2, "bad JSON"),
    "a forged line": (forged, 6, "digest does not recompute"),
    "reformatted JSON": (lambda ls: [json.dumps(json.loads(ls[0]), indent=1)
                                     .replace("\n", " ").encode() + b"\n"] + ls[1:], None, ""),
    "deep nesting": (lambda ls: ls[:2] + [b"[" * 100_000 + b"\n"] + ls[3:], 3, "bad JSON"),
    "nesting in a record": (lambda ls: ls[:2] + [ls[2].replace(
        b'"n":2', b'"n":' + b"[" * 2000 + b"]" * 2000)] + ls[3:], 3, "no canonical form"),
    "a lone surrogate in a key": (lambda ls: ls[:2] + [ls[2].replace(b'"n"', b'"\\ud800"')]
                                  + ls[3:], 3, "no canonical form"),
}


@pytest.mark.parametrize("how", TAMPERING)
def test_tampering_is_reported_at_its_line(tmp_path, capsys, how):
    change, line, error = TAMPERING[how]
    path = tmp_path / "a.jsonl"
    path.write_bytes(b"".join(change(write_log(path))))
    (tmp_path / "key").write_bytes(KEY)
    report = verify_log(path, key=KEY)
    status = _cli.main(["verify", str(path), "--key-file", str(tmp_path / "key")])
    shown = capsys.readouterr().out
    if line is None:  # any JSON form of the same record is the same record
        assert (report.ok, report.records, status) == (True, 5, 0)
        return
    assert (report.ok, report.line, report.records) == (False, line, line - 1)
    assert report.error.startswith(error)
    assert status == 1 and f"broken at line {line}: {error}" in shown
    assert report.head == json.loads(path.read_bytes().splitlines()[line - 2])["digest"]


def test_the_command(tmp_path):
    path = tmp_path / "a.jsonl"
    write_log(path, key=None)

    def run(*args):
        done = subprocess.run([sys.executable, "-m", "ruvo_gate", *args], capture_output=True,
                              text=True)
        return done.returncode, done.stdout + done.stderr

    assert run("verify", str(path)) == (
        0, f"{path}: intact: 5 records, head {records(path)[-1]['digest']}\n")
    (tmp_path / "key").write_bytes(KEY)
    assert run("verify", str(path), "--key-file", str(tmp_path / "key"))[0] == 1
    os.mkfifo(tmp_path / "fifo")  # opening it for reading would wait for a writer
    for args in (["verify", str(tmp_path / "missing")], ["verify"], ["check", str(path)],
                 ["verify", str(path), "--key-file", str(tmp_path / "missing")],
                 ["verify", str(tmp_path / "fifo")], ["verify", "/dev/zero"],
                 ["verify", str(path), "--key-file", "/dev/zero"]):
        with pytest.raises(SystemExit) as exit_:
            sys.exit(_cli.main(args))
        assert exit_.value.code == 2, args


NOT_LOGS = {
    "a raw key file": (b"\x8a\x01 a key\xff", {}, "cannot be the start of a record"),
    "a device": (None, {}, "not a regular file"),
    "a torn tail beyond the cap": (b'{"' + b"x" * 5000, {"max_record": 4096},
                                   "ends in more than 4096 bytes without a line end"),
    "a last line beyond the cap": (b'{"' + b"x" * 9000 + b'"}\n', {"max_record": 4096},
                                   "its last line is longer than 8192 bytes"),
}


@pytest.mark.parametrize("what", NOT_LOGS)
def test_a_file_that_is_not_a_log_is_left_as_it_is(tmp_path, what):
    content, options, error = NOT_LOGS[what]
    path = tmp_path / "a.jsonl" if content is not None else Path("/dev/null")
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(ValueError, match=error):
        AuditLog(path, sync="never", **options)
    assert content is None or path.read_bytes() == content


@pytest.mark.parametrize("regrown, error", [
    (0, "ends at byte {cut}, before the end of record 6 (byte {end})"),
    (6, "no longer holds record 6 at bytes"),  # another writer grew the cut chain past it
])
def test_records_cut_by_an_outside_hand_are_not_chained_over(tmp_path, regrown, error):
    path = tmp_path / "a.jsonl"
    with AuditLog(path, key=KEY) as log:
        lines = write_log(path)
        log.append({"kind": "note"})  # record 6, the writer's own
        end, cut = path.stat().st_size, len(b"".join(lines[:2]))
        path.write_bytes(b"".join(lines[:2]))
        write_log(path, count=regrown)
        before = path.read_bytes()
        with pytest.raises(ValueError, match=re.escape(error.format(cut=cut, end=end))):
            log.append({"kind": "note"})
    assert path.read_bytes() == before


def test_a_full_disk_leaves_a_torn_tail_as_it_was(tmp_path):
    path = tmp_path / "a.jsonl"
    write_log(path, count=2, key=None)
    with open(path, "ab") as stream:
        stream.write(b'{"kind":"note","n":2')
    before = path.read_bytes()
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + 10, limits[1]))
    try:
        with pytest.raises(OSError, match="no room to keep its torn last line"):
            AuditLog(path)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
    assert path.read_bytes() == before


def test_a_child_forked_during_an_append_can_append(tmp_path):
    path = tmp_path / "a.jsonl"
    with AuditLog(path) as log:
        with log._store._lock:  # as a thread in the middle of an append holds it
            pid = os.fork()
            if pid == 0:
                signal.alarm(10)  # a hung child ends itself
                log.append({"kind": "note", "from": "child"})
                os._exit(0)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        log.append({"kind": "note", "from": "parent"})
    assert [r["from"] for r in records(path)] == ["child", "parent"]


def test_a_torn_tail_is_kept_in_a_recovered_record(tmp_path):
    path = tmp_path / "a.jsonl"
    write_log(path, count=2, key=None)
    with open(path, "ab") as stream:
        stream.write(b'{"kind":"note","n":2')
    assert verify_log(path).error.startswith("torn tail")
    with AuditLog(path) as log:
        log.append({"kind": "note", "n": 3})
    recovered, last = records(path)[2:]
    assert (recovered["kind"], recovered["seq"], recovered["length"], last["seq"]) == (
        "recovered", 3, 20, 4)
    assert base64.b64decode(recovered["base64"]) == b'{"kind":"note","n":2'
    # A keyed log's recovered bytes may come from someone without the key: an auditor
    # must be shown them.
    assert str(verify_log(path)) == (
        f"intact: 4 records, 1 recovered tail at line 3, head {last['digest']}")


def test_refusals(tmp_path):
    path = tmp_path / "a.jsonl"
    class Hiding(dict):  # shows a check other keys than it gives a copy
        def __iter__(self):
            return (name for name in super().__iter__() if name != "digest")

    deep: list[object] = []
    for _ in range(5000):
        deep = [deep]
    with AuditLog(path) as log:
        for record in ({"seq": 1}, {"digest": "d"}, {"n": 2**60},
                       Hiding(kind="note", digest="0" * 64), {"kind": "note", "deep": deep}):
            with pytest.raises(ValueError):
                log.append(record)
        for copy_ in (copy.copy, copy.deepcopy, pickle.dumps):
            with pytest.raises(TypeError, match="not copied or pickled"):
                copy_(log)
    assert path.read_bytes() == b"" and path.stat().st_mode & 0o777 == 0o600
    with pytest.raises(ValueError, match="is closed"):
        log.append({"kind": "note"})
    path.write_bytes(b"not a record\n")
    with pytest.raises(ValueError, match="its last line is not an audit record"):
        AuditLog(path)


APPENDER = """
import sys
from ruvo_gate import AuditLog
log = AuditLog(sys.argv[1], sync="always")
print("ready", flush=True)
for i in range(int(sys.argv[3])):
    # Some records are long, so that a kill can land inside a write.
    log.append({"kind": "note", "writer": sys.argv[2], "i": i, "pad": "x" * (i % 4 * 50000)})
    print(i, flush=True)
log.close()
"""


def test_records_acknowledged_before_a_kill_survive_it(tmp_path):
    path = tmp_path / "a.jsonl"
    for round_ in range(20):
        child = subprocess.Popen([sys.executable, "-c", APPENDER, str(path), str(round_),
                                  str(10**9)], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline() == "ready\n"
        time.sleep(random.uniform(0.0, 0.05))
        child.kill()
        acknowledged = [int(i) for i in child.communicate()[0].split()]
        data = path.read_bytes()
        torn = data[data.rfind(b"\n") + 1:]
        AuditLog(path).close()
        found = records(path)
        assert {i for i in acknowledged} <= {
            r["i"] for r in found if r.get("writer") == str(round_)}
        if torn:
            assert base64.b64decode(found[-1]["base64"]) == torn
        assert verify_log(path).ok


def test_four_processes_share_one_chain(tmp_path):
    path = tmp_path / "a.jsonl"
    children = [subprocess.Popen([sys.executable, "-c", APPENDER, str(path), str(w), "500"],
                                 stdout=subprocess.DEVNULL) for w in range(4)]
    assert [child.wait() for child in children] == [0] * 4
    report = verify_log(path)
    assert (report.ok, report.records) == (True, 2000)
    found = records(path)
    for writer in range(4):
        assert sorted(r["i"] for r in found if r["writer"] == str(writer)) == list(range(500))


def test_appends_in_flight_together_share_an_fsync(tmp_path, monkeypatch):
    path, fsync = tmp_path / "a.jsonl", os.fsync
    durable = [0]  # records on disk, as the last fsync left them

    def counting(fd):
        lines = path.read_bytes().count(b"\n")
        fsync(fd)
        durable.append(lines)
    monkeypatch.setattr(os, "fsync", counting)
    early = []
    with AuditLog(path) as log:
        def appending():
            for n in range(300):
                if log.append({"kind": "note", "n": n})["seq"] > max(durable):
                    early.append(n)  # returned before its record was on disk
        threads = [threading.Thread(target=appending) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert not early and verify_log(path).records == 2400
    assert len(durable) - 1 <= 2400 // 4


ANCHORS = {
    "grown past it": (lambda path, lines: path.write_bytes(b"".join(lines)), True, ""),
    "a cut tail": (lambda path, lines: path.write_bytes(b"".join(lines[:2])), False,
                   "broken at line 3: the chain ends after 2 records, before the anchored "
                   "record 3"),
    "a replaced chain": (lambda path, lines: write_log(path.unlink() or path), False,
                         "broken at line 3: not the anchored record"),
    "an empty file": (lambda path, lines: path.write_bytes(b""), False,
                      "broken at line 1: the chain ends after 0 records"),
}


@pytest.mark.parametrize("what", ANCHORS)
def test_an_anchor_shows_a_cut_or_replaced_chain(tmp_path, capsys, what):
    change, ok, shown = ANCHORS[what]
    path = tmp_path / "a.jsonl"
    with AuditLog(path, key=KEY) as log:
        for n in range(3):
            log.append({"kind": "note", "n": n})
        records, digest = anchor = log.head()
        log.append({"kind": "note", "n": 3})
    change(path, path.read_bytes().splitlines(keepends=True))
    assert verify_log(path, key=KEY, expect=anchor).ok is ok
    (tmp_path / "key").write_bytes(KEY)
    status = _cli.main(["verify", str(path), "--key-file", str(tmp_path / "key"),
                        "--expect", f"{records}:{digest}"])
    assert (status, shown in capsys.readouterr().out) == (0 if ok else 1, True)


def test_targets(tmp_path, capsys, monkeypatch):
    path = tmp_path / "a.jsonl"
    path.write_bytes(b"")
    assert (_cli.main(["verify", str(path)]), capsys.readouterr().out) == (
        0, f"{path}: empty: 0 records\n")
    lines = write_log(path, count=3)
    assert (_cli.main(["export", str(path)]), capsys.readouterr().out.encode()) == (
        0, b"".join(lines))
    for args in (["export", str(path), "--chain", "other"],
                 ["verify", str(tmp_path / "missing")], ["export", "sqlite:///missing.db"]):
        assert _cli.main(args) == 2 and "cannot read" in capsys.readouterr().err
    with pytest.raises(ValueError, match="a file holds one chain"):
        AuditLog(path, chain="other")
    monkeypatch.setitem(_store._DATABASES, "postgresql", ("._no_such_store", "Store"))
    with pytest.raises(ValueError, match="has no postgresql store") as refused:
        AuditLog("postgresql://writer:s3cret@db.example/audit")
    assert "s3cret" not in str(refused.value) and "writer:***@db.example" in str(refused.value)
