#!/usr/bin/env python3
"""Writes the seed corpus of the virtual machine's fuzz harness (fuzz/corpus/vm/).

Each seed is a small program in the byte encoding that fuzz/vm_fuzz.cpp decodes (see its header
comment): 4 option bytes, then opcode, p1, p2 and p3 selector per instruction. The programs
below are written as assembly: (opcode name, p1, p2, p3). p2 is an address (a label name or a
number) for jumps, or ('n', value) for a plain number such as a root page. p3 is None, a text of
TEXTS, ('fn', k) / ('agg', k) for the harness's test functions, 'slot' for an integer slot, or
('file', k) for FileOpen's names. Run from the repository root: python3 fuzz/vm_seeds.py
(python3 fuzz/vm_seeds.py --show FILE lists the program an input decodes to).
"""
import os
import sys

OPCODES = """Transaction Checkpoint Commit Rollback ReadCookie SetCookie VerifyCookie Open OpenTemp
OpenWrite OpenAux OpenWrAux Close MoveTo NewRecno PutIntKey PutStrKey Distinct Found NotFound
IsUnique NotExists Delete Column KeyAsData Recno FullKey NullRow Last Rewind Next Destroy Clear
CreateIndex CreateTable IntegrityCk IdxPut IdxDelete IdxRecno IdxGT IdxGE MemLoad MemStore
ListWrite ListRewind ListRead ListReset SortPut SortMakeRec SortMakeKey Sort SortNext
SortCallback SortReset FileOpen FileRead FileColumn AggReset AggFocus AggNext AggSet AggGet
AggFunc AggInit SetInsert SetFound SetNotFound MakeRecord MakeKey MakeIdxKey IncrKey Goto If
Halt ColumnCount ColumnName Callback NullCallback Integer String Pop Dup Pull Push MustBeInt Add
AddImm Subtract Multiply Divide Remainder BitAnd BitOr BitNot ShiftLeft ShiftRight AbsValue Eq
Ne Lt Le Gt Ge IsNull NotNull Negative And Or Not Concat Noop Function Limit""".split()
assert len(OPCODES) == 113

# Must match kTexts in vm_fuzz.cpp (indices 0-5 are null).
TEXTS = [None] * 6 + [
    "", "a", "0", "1", "-5", "2.5", "10", "10a", "abc", "+", "-", "+-", "-+", "++-", "+-+-+",
    ",", "\t", "  two\t words \n", "12", "1.0e5", "1e5", "2147483647", "-2147483648", "\\N",
    "3", "x", "a text longer than the thirty-two bytes of a short buffer",
    "0123456789012345678901234567890", "01234567890123456789012345678901"]
assert len(TEXTS) == 35

# Must match kBigP1 in vm_fuzz.cpp.
BIG_P1 = [-100, 100, 255, 256, 1000, 65535, 65536, 1048576, 2147483647, -2147483648,
          -2147483647, 1073741824, 31, 32, 33, -33, 127, 128, 999, 1001, 100000, -1, 0, 7]
VALUE_OPS = {"Integer", "AddImm", "Limit", "VerifyCookie"}
POINTER_OPS = {"Function", "AggInit", "AggFunc", "CreateTable", "CreateIndex"}

# Option bits.
TEMP, EXPLAIN, NO_CALLBACK, STOP_AT, OUTER_TXN, OUTER_COMMIT, NESTED, TRACE = (
    1, 2, 4, 8, 16, 32, 64, 128)


def enc_p1(name, v):
    if -2 <= v <= 21:
        return v + 2
    assert name in VALUE_OPS, (name, v)
    return 232 + BIG_P1.index(v)


def enc_p3(name, p3):
    if name == "FileOpen":
        return 0 if p3 is None else p3[1]
    if isinstance(p3, tuple) and p3[0] in ("fn", "agg"):
        return p3[1]
    if p3 == "slot":
        return 0
    idx = TEXTS.index(p3)
    for b in range(256):
        if (b & 0x7f) % len(TEXTS) == idx and (name not in POINTER_OPS or b % 16 >= 12):
            return b
    raise ValueError(p3)


def assemble(options, program, stop_row=0, random_recno=0, nested_write=0):
    labels = {}
    ops = []
    for item in program:
        if isinstance(item, str):
            labels[item] = len(ops)
        else:
            ops.append(item + (None,) * (4 - len(item)))
    n = len(ops)
    out = bytearray([options, stop_row, random_recno, nested_write])
    for name, p1, p2, p3 in ops:
        if isinstance(p2, tuple):
            assert p2[0] == "n" and -2 <= p2[1] <= 21
            b2 = 160 + p2[1] + 2
        else:
            t = labels[p2] if isinstance(p2, str) else p2
            assert -2 <= t <= n + 1 and t + 2 < 160, (name, p2)
            b2 = t + 2
        out += bytes([OPCODES.index(name), enc_p1(name, p1), b2, enc_p3(name, p3)])
    return bytes(out)


def N(v):
    return ("n", v)


def scan(root, ncol, extra=()):
    return [("Open", 0, N(root), "x"), ("Rewind", 0, "end"), "loop",
            *[("Column", 0, N(i)) for i in range(ncol)], *extra,
            ("Callback", ncol + len(extra), "end"), ("Next", 0, "loop"), "end",
            ("Close", 0, 0), ("Halt", 0, 0)]


SEEDS = {
    "scan_t1": (0, [("ColumnCount", 3, 0), ("ColumnName", 0, 0, "a"), ("ColumnName", 1, 0, "x"),
                    *scan(3, 3)]),
    "scan_t2_offsets_damage": (0, scan(5, 3, [("Recno", 0, 0)])),
    "scan_limit_offset": (0, [("Limit", 2, 1), *scan(3, 2)]),
    "scan_callback_stops": (STOP_AT, scan(3, 1), 2),
    "scan_keyasdata_index": (0, [("Open", 1, N(4)), ("KeyAsData", 1, 1), ("Rewind", 1, "end"),
                                 "loop", ("FullKey", 1, 0),
                                 ("IdxRecno", 1, 0), ("Recno", 1, 0), ("Callback", 3, 0),
                                 ("Next", 1, "loop"), "end", ("Last", 1, 0),
                                 ("NullRow", 1, 0), ("Column", 1, N(0)), ("Callback", 1, 0)]),
    "insert_rows_and_index": (0, [
        ("Transaction", 0, 0), ("VerifyCookie", 3, N(0)), ("OpenWrite", 0, N(3), "x"),
        ("OpenWrite", 1, N(4)), ("Integer", 3, 0), ("MemStore", 0, N(1)), "loop",
        ("NewRecno", 0, 0), ("Dup", 0, 0), ("MemLoad", 0, 0), ("String", 0, 0, "abc"),
        ("String", 0, 0, None), ("MakeRecord", 3, 0), ("PutIntKey", 0, N(1)),
        ("Recno", 0, 0), ("MemLoad", 0, 0), ("MakeIdxKey", 1, 0), ("IdxPut", 1, N(0)),
        ("MemLoad", 0, 0), ("AddImm", -1, 0), ("MemStore", 0, N(0)), ("If", 0, "loop"),
        ("Close", 0, 0), ("Close", 1, 0), ("Commit", 0, 0), ("Halt", 0, 0)]),
    "insert_unique_conflict": (0, [
        ("Transaction", 0, 0), ("OpenWrite", 1, N(4)), ("Integer", 21, 0), ("Integer", 5, 0),
        ("MakeIdxKey", 1, 0), ("Integer", 21, 0), ("IsUnique", 1, "ok"), ("Halt", 19, N(2)), "ok",
        ("IdxPut", 1, N(1)), ("Integer", 7, 0), ("Integer", 5, 0),
        ("MakeIdxKey", 1, 0), ("IdxPut", 1, N(1)), ("Commit", 0, 0)]),
    "delete_all_rolled_back": (0, [
        ("Transaction", 0, 0), ("OpenWrite", 0, N(3)), ("Rewind", 0, "end"), "loop",
        ("Delete", 0, N(1)), ("Next", 0, "loop"), "end", ("Halt", 1, N(1))]),
    "delete_with_index": (OUTER_TXN | OUTER_COMMIT, [
        ("Checkpoint", 0, 0), ("OpenWrite", 0, N(3)), ("OpenWrite", 1, N(4)),
        ("Integer", 5, 0), ("NotExists", 0, "end"), ("Column", 0, N(0)), ("Recno", 0, 0),
        ("MakeIdxKey", 1, 0), ("IdxDelete", 1, 0), ("Delete", 0, N(1)), "end",
        ("Halt", 4, N(2))]),
    "sorter": (0, [
        ("Open", 0, N(3)), ("Rewind", 0, "sort"), "loop", ("Column", 0, N(2)),
        ("Column", 0, N(1)), ("SortMakeRec", 2, 0), ("Column", 0, N(1)), ("Column", 0, N(0)),
        ("SortMakeKey", 0, 0, "-+"), ("SortPut", 0, 0), ("Next", 0, "loop"), "sort",
        ("Sort", 0, 0), ("Limit", 5, 2), "next", ("SortNext", 0, "end"),
        ("SortCallback", 2, "end"), ("Goto", 0, "next"), "end", ("SortReset", 0, 0)]),
    "aggregator": (0, [
        ("AggReset", 0, N(3)), ("AggInit", 0, N(0), ("agg", 0)), ("AggInit", 0, N(1), ("agg", 1)),
        ("AggInit", 0, N(2), ("agg", 2)), ("Open", 0, N(3)), ("Rewind", 0, "groups"), "loop",
        ("Column", 0, N(0)), ("Integer", 3, 0), ("Remainder", 0, 0), ("AggFocus", 0, "have"),
        ("Column", 0, N(2)), ("AggSet", 0, N(3)), "have", ("Integer", 0, 0),
        ("AggFunc", 0, N(0), ("agg", 0)), ("Column", 0, N(1)), ("Integer", 1, 0),
        ("AggFunc", 0, N(1), ("agg", 1)), ("Column", 0, N(2)), ("Integer", 2, 0),
        ("AggFunc", 0, N(1), ("agg", 2)), ("Next", 0, "loop"), "groups",
        ("AggNext", 0, "end"), ("AggGet", 0, N(0)), ("AggGet", 0, N(1)), ("AggGet", 0, N(2)),
        ("AggGet", 0, N(3)), ("Callback", 4, 0), ("Goto", 0, "groups"), "end",
        ("AggReset", 0, N(1))]),
    "aggregate_without_groups": (0, [
        ("AggReset", 0, N(2)), ("AggInit", 0, N(1), ("agg", 3)), ("Integer", 4, 0),
        ("AggSet", 0, N(0)), ("Integer", 1, 0), ("AggFunc", 0, N(0), ("agg", 3)),
        ("AggNext", 0, "end"), ("AggGet", 0, N(0)), ("AggGet", 0, N(1)), ("Callback", 2, 0),
        "end", ("NullCallback", 2, 0)]),
    "copy_tabs": (0, [
        ("FileOpen", 0, 0, ("file", 3)), "loop", ("FileRead", 3, "end"), ("FileColumn", 0, 0),
        ("FileColumn", 1, 0), ("FileColumn", 2, 0), ("FileColumn", 7, 0), ("Callback", 4, 0),
        ("Goto", 0, "loop"), "end", ("FileOpen", 0, 0, ("file", 1)), ("FileRead", 2, "done"),
        "done"]),
    "copy_commas_long_lines": (0, [
        ("FileOpen", 0, 0, ("file", 4)), "loop", ("FileRead", 4, "end", ","),
        ("FileColumn", 0, 0), ("FileColumn", 1, 0), ("FileColumn", 3, 0), ("Callback", 3, 0),
        ("Goto", 0, "loop"), "end", ("FileOpen", 0, 0, ("file", 6))]),
    "copy_into_table": (0, [
        ("Transaction", 0, 0), ("OpenWrite", 0, N(3)), ("FileOpen", 0, 0, ("file", 3)), "loop",
        ("FileRead", 3, "end"), ("NewRecno", 0, 0), ("FileColumn", 0, 0), ("FileColumn", 1, 0),
        ("FileColumn", 2, 0), ("MakeRecord", 3, 0), ("PutIntKey", 0, N(1)), ("Goto", 0, "loop"),
        "end", ("Commit", 0, 0), ("FileOpen", 0, 0, ("file", 7)), ("FileRead", 1, "done"), "done"]),
    "arithmetic": (0, [
        ("Integer", 2, 0), ("Integer", 3, 0), ("Add", 0, 0), ("String", 0, 0, "3"), ("Add", 0, 0),
        ("Integer", 7, 0), ("Integer", 0, 0), ("Divide", 0, 0), ("Integer", -2147483648, 0),
        ("Integer", -1, 0), ("Divide", 0, 0), ("Integer", -2147483648, 0), ("Integer", -1, 0),
        ("Remainder", 0, 0), ("String", 0, 0, "2.5"), ("Integer", 2, 0), ("Remainder", 0, 0),
        ("Integer", 3, 0), ("Integer", 1, 0), ("ShiftLeft", 0, 0), ("Integer", 33, 0),
        ("Integer", -33, 0), ("ShiftRight", 0, 0), ("Integer", 2147483647, 0), ("AddImm", 1, 0),
        ("Negative", 0, 0), ("AbsValue", 0, 0), ("BitNot", 0, 0), ("String", 0, 0, "12"),
        ("MustBeInt", 0, 0), ("String", 0, 0, "1.0e5"), ("MustBeInt", 0, "bad"), "bad",
        ("Callback", 8, 0), ("Integer", 5, 0), ("String", 0, 0, None), ("Multiply", 0, 0),
        ("Subtract", 0, 0), ("Callback", 1, 0)]),
    "comparisons": (0, [
        ("Integer", 9, 0), ("String", 0, 0, "10"), ("Lt", 0, "a"), "a", ("String", 0, 0, "10a"),
        ("String", 0, 0, "abc"), ("Ge", 0, "b"), "b", ("String", 0, 0, None), ("Integer", 0, 0),
        ("Eq", 0, "c"), "c", ("Integer", 1, 0), ("Integer", 0, 0), ("And", 0, 0),
        ("Integer", 0, 0), ("Or", 0, 0), ("Not", 0, 0), ("NotNull", 0, "d"), "d",
        ("String", 0, 0, None), ("IsNull", 0, "e"), "e", ("String", 0, 0, "a"),
        ("String", 0, 0, None), ("String", 0, 0, "abc"), ("Concat", 3, N(1), ","),
        ("Concat", 4, N(0)), ("Callback", 1, 0), ("Integer", 1, 0), ("Integer", 2, 0),
        ("Ne", 0, "f"), ("Halt", 20, N(3)), "f", ("Le", 0, 0), ("Gt", 0, 0)]),
    "stack_moves": (TRACE, [
        ("Integer", 1, 0, "1"), ("String", 0, 0, "a text longer than the thirty-two bytes of a short buffer"),
        ("Dup", 1, N(0)), ("Dup", 1, N(1)), ("Concat", 2, N(0)), ("Dup", 0, 0), ("Pull", 2, 0),
        ("Push", 1, 0), ("IncrKey", 0, 0), ("Callback", 3, 0), ("Pop", 1, 0), ("Pop", 5, 0)]),
    "memory_and_list": (0, [
        ("Integer", 5, 0), ("MemStore", 3, N(0)), ("String", 0, 0,
                                                   "a text longer than the thirty-two bytes of a short buffer"),
        ("MemStore", 4, N(1)), ("MemLoad", 4, 0), ("MemLoad", 3, 0), ("Concat", 2, 0),
        ("MemStore", 4, N(1)), ("Integer", 5, 0), ("ListWrite", 0, 0), ("Integer", 7, 0),
        ("ListWrite", 0, 0), ("String", 0, 0, "12"), ("ListWrite", 0, 0), ("ListRewind", 0, 0),
        "loop", ("ListRead", 0, "end"), ("MemLoad", 4, 0), ("Callback", 2, 0), ("Goto", 0, "loop"),
        "end", ("ListReset", 0, 0), ("MemLoad", 9, 0)]),
    "sets_and_integrity": (0, [
        ("SetInsert", 0, 0, "1"), ("String", 0, 0, "3"), ("SetInsert", 0, 0),
        ("SetInsert", 0, 0, "10"), ("String", 0, 0, "12"), ("SetInsert", 2, 0),
        ("String", 0, 0, "3"), ("SetFound", 0, "f"), "f", ("String", 0, 0, "x"),
        ("SetNotFound", 0, "g"), "g", ("String", 0, 0, "x"), ("SetNotFound", 7, 0),
        ("IntegrityCk", 0, 0), ("IntegrityCk", 2, 0), ("Callback", 2, 0), ("IntegrityCk", 9, 0)]),
    "cookies": (0, [
        ("ReadCookie", 0, N(0)), ("ReadCookie", 0, N(1)), ("ReadCookie", 0, N(2)),
        ("Transaction", 0, 0), ("Integer", 9, 0), ("SetCookie", 0, N(0)), ("ReadCookie", 0, N(0)),
        ("Callback", 4, 0), ("VerifyCookie", 9, N(0)), ("Rollback", 0, 0),
        ("VerifyCookie", 3, N(0)), ("ReadCookie", 0, N(3))]),
    "temp_tables": (TEMP, [
        ("Transaction", 0, 0), ("OpenTemp", 0, N(0)), ("NewRecno", 0, 0), ("String", 0, 0, "abc"),
        ("PutIntKey", 0, 0), ("OpenTemp", 1, N(1)), ("String", 0, 0, "a"), ("String", 0, 0, "x"),
        ("PutStrKey", 1, 0), ("String", 0, 0, "a"), ("Distinct", 1, "d"), "d",
        ("String", 0, 0, "a"), ("Found", 1, "f"), "f", ("String", 0, 0, "abc"),
        ("NotFound", 1, "n"), "n", ("String", 0, 0, ""), ("MoveTo", 1, "m"), "m",
        ("KeyAsData", 1, 1), ("FullKey", 1, 0), ("OpenWrAux", 2, N(2)), ("String", 0, 0, "1"),
        ("String", 0, 0, "0"), ("MakeRecord", 1, 0), ("PutStrKey", 2, 0), ("Close", 2, 0), ("OpenAux", 3, N(2)), ("Rewind", 3, 0),
        ("Column", 3, N(0)), ("Recno", 3, 0), ("Callback", 3, 0), ("Close", 0, 0), ("Commit", 0, 0)]),
    "create_clear_destroy": (0, [
        ("Transaction", 0, 0), ("CreateTable", 0, N(0), "slot"), ("OpenWrite", 0, N(0)),
        ("Integer", 1, 0), ("String", 0, 0, "x"), ("PutIntKey", 0, 0), ("Close", 0, 0),
        ("CreateIndex", 0, N(0), "slot"), ("Pop", 1, 0), ("Clear", 3, N(0)),
        ("Destroy", 5, N(0)), ("Destroy", 2, N(0)), ("SetInsert", 0, 0, "3"),
        ("SetInsert", 0, 0, "12"), ("IntegrityCk", 0, 0), ("Callback", 1, 0), ("Commit", 0, 0),
        ("Clear", 21, N(0))]),
    "new_recno_random": (0, [
        ("Transaction", 0, 0), ("OpenWrite", 0, N(5)), ("NewRecno", 0, 0), ("Dup", 0, 0),
        ("String", 0, 0, "x"), ("MakeRecord", 1, 0), ("PutIntKey", 0, N(1)), ("NewRecno", 0, 0),
        ("Callback", 2, 0), ("Commit", 0, 0)], 0, 3),
    "index_range": (0, [
        ("Open", 1, N(4)), ("Open", 0, N(3)), ("Integer", 10, 0), ("MakeKey", 1, 0),
        ("MoveTo", 1, "end"), "loop", ("Integer", 31, 0), ("MakeKey", 1, 0), ("IdxGT", 1, "end"),
        ("Integer", 31, 0), ("MakeKey", 1, 0), ("IdxGE", 1, "x"), "x", ("IdxRecno", 1, 0),
        ("MoveTo", 0, 0), ("Column", 0, N(2)), ("Callback", 1, 0), ("Next", 1, "loop"), "end",
        ("String", 0, 0, "abc"), ("MoveTo", 1, "e2"), "e2"]),
    "functions": (0, [
        ("Integer", 4, 0), ("String", 0, 0, None), ("String", 0, 0, "abc"),
        ("Function", 3, 0, ("fn", 0)), ("Function", 0, 0, ("fn", 1)), ("Integer", 3, 0),
        ("Function", 1, 0, ("fn", 2)), ("Function", 0, 0, ("fn", 3)), ("String", 0, 0, "abc"),
        ("String", 0, 0, "x"), ("Function", 2, 0, ("fn", 4)), ("Function", 0, 0, ("fn", 5)),
        ("Callback", 6, 0), ("Function", 0, 0, "abc")]),
    "budget_loop": (0, [("Integer", 1, 0), "top", ("AddImm", 1, 0), ("Goto", 0, "top")]),
    "memory_doubling": (0, [
        ("String", 0, 0, "a text longer than the thirty-two bytes of a short buffer"), "top",
        ("Dup", 0, 0), ("Concat", 2, 0), ("Goto", 0, "top")]),
    "row_too_big": (0, [
        ("String", 0, 0, "a text longer than the thirty-two bytes of a short buffer"), "top",
        ("Dup", 0, 0), ("Concat", 2, 0), ("Dup", 0, 0), ("MakeRecord", 1, 0), ("Pop", 1, 0),
        ("Goto", 0, "top")]),
    "explain": (EXPLAIN, [("Integer", 1, 0, "1"), ("Function", 0, 0, ("fn", 0)),
                          ("CreateTable", 0, 0, "slot"), ("String", 0, 0, "abc"),
                          ("Goto", 0, 0)]),
    "errors": (NO_CALLBACK, [("Open", 0, N(0)), ("Integer", 1, 0), ("Open", 0, N(0)),
                             ("Goto", 0, 5)]),
    "bad_jump": (0, [("Noop", 0, 0), ("Goto", 0, -1)]),
    # IncrKey turned a text's NUL into 1 and Callback handed the unterminated text to the row
    # callback (Concat's heap text of exactly n bytes; a 32-byte text in the short buffer).
    "incrkey_then_callback": (0, [
        ("String", 0, 0, "a text longer than the thirty-two bytes of a short buffer"),
        ("Dup", 0, 0), ("Concat", 2, 0), ("IncrKey", 0, 0),
        ("String", 0, 0, "0123456789012345678901234567890"), ("IncrKey", 0, 0),
        ("Integer", 7, 0), ("MakeKey", 1, 0), ("IncrKey", 0, 0), ("Callback", 3, 0)]),
    "nested_read_in_callback": (NESTED, scan(3, 1)),
    "nested_write_in_callback": (NESTED, [("ColumnCount", 1, 0), ("Integer", 1, 0),
                                          ("Callback", 1, 0), *scan(3, 1)], 0, 0, 1),
    "nested_write_inside_transaction": (NESTED | OUTER_TXN | OUTER_COMMIT, [
        ("Checkpoint", 0, 0), ("Integer", 1, 0), ("Callback", 1, 0), ("OpenWrite", 0, N(3)),
        ("Last", 0, 0), ("Delete", 0, N(1))], 0, 0, 1),
    "unique_moveto_reals": (0, [
        ("Transaction", 0, 0), ("OpenWrite", 1, N(4)), ("Open", 0, N(3)),
        ("Integer", 5, 0), ("Integer", 5, 0), ("MakeIdxKey", 1, 0), ("Integer", 5, 0),
        ("IsUnique", 1, "a"), "a", ("Pop", 1, 0),
        ("Integer", 1, 0), ("Integer", 100, 0), ("MakeIdxKey", 1, 0), ("Integer", 1, 0),
        ("IsUnique", 1, "b"), "b", ("Pop", 1, 0),
        ("Integer", 1, 0), ("String", 0, 0, "2.5"), ("MakeIdxKey", 1, 0), ("Integer", 1, 0),
        ("IsUnique", 1, "c"), "c", ("Pop", 1, 0),
        ("Integer", 8, 0), ("String", 0, 0, "2.5"), ("MakeIdxKey", 1, 0), ("IdxPut", 1, N(1)),
        ("Integer", 100, 0), ("MoveTo", 0, "e"), "e", ("String", 0, 0, "2.5"), ("MakeKey", 1, 0),
        ("MoveTo", 1, "f"), "f", ("Integer", 7, 0), ("String", 0, 0, "2.5"), ("Add", 0, 0),
        ("MustBeInt", 0, "g"), "g", ("Integer", 7, 0), ("String", 0, 0, "1.0e5"), ("Add", 0, 0),
        ("MustBeInt", 0, 0), ("String", 0, 0, "-5"), ("String", 0, 0, "1e5"),
        ("String", 0, 0, "12"), ("MakeKey", 3, 0), ("Callback", 3, 0),
        ("Integer", 7, 0), ("Integer", 5, 0), ("MakeIdxKey", 1, 0), ("IdxPut", 1, N(1))]),
    "nested_txn_abort": (OUTER_TXN | TEMP, [
        ("Checkpoint", 0, 0), ("OpenWrite", 0, N(3)), ("Integer", 100, 0), ("String", 0, 0, "x"),
        ("PutIntKey", 0, 0), ("MakeRecord", 21, 0)]),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "vm")
    os.makedirs(out, exist_ok=True)
    for name, seed in SEEDS.items():
        options, program = seed[0], seed[1]
        stop_row = seed[2] if len(seed) > 2 else 0
        random_recno = seed[3] if len(seed) > 3 else 0
        nested_write = seed[4] if len(seed) > 4 else 0
        with open(os.path.join(out, name), "wb") as f:
            f.write(assemble(options, program, stop_row, random_recno, nested_write))
    print(f"wrote {len(SEEDS)} seeds to {out}", file=sys.stderr)


if __name__ == "__main__" and len(sys.argv) == 1:
    main()


def disassemble(data):
    """The program an input decodes to, one line per instruction (for reading crash inputs)."""
    lines = [f"options {data[0]:#04x}, stop at row {data[1]}, random record number {data[2] * 1000}"]
    ops = data[4:]
    n = min(len(ops) // 4, 200)
    files = [None, "stdin", "STDIN", "copy1.txt", "copy2.txt", "empty.txt", "missing.txt", "."]
    for i in range(n):
        b = ops[4 * i:4 * i + 4]
        name = OPCODES[b[0] % 113]
        p1 = b[1] % 24 - 2
        if b[1] >= 232 and name in VALUE_OPS:
            p1 = BIG_P1[b[1] - 232]
        p2 = b[2] % (n + 4) - 2 if b[2] < 160 else (b[2] - 160) % 24 - 2
        if name == "FileOpen":
            p3 = files[b[3] % len(files)]
        elif b[3] % 16 < 12 and name == "Function":
            p3 = f"fn{b[3] % 6}"
        elif b[3] % 16 < 12 and name in ("AggInit", "AggFunc"):
            p3 = f"agg{b[3] % 4}"
        elif b[3] % 16 < 12 and name in ("CreateTable", "CreateIndex"):
            p3 = "slot"
        else:
            p3 = TEXTS[(b[3] & 0x7f) % len(TEXTS)]
        lines.append(f"{i:4d} {name:<12} {p1:4d} {p2:4d} {p3!r}")
    return "\n".join(lines)


if __name__ == "__main__" and len(sys.argv) > 2 and sys.argv[1] == "--show":
    print(disassemble(open(sys.argv[2], "rb").read()))
