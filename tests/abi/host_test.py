#!/usr/bin/env python3
"""A host in another language, using nothing but the C ABI.

Loads the built libraries with ctypes, binds a SQLite payroll database on each
thread, writes MSP:RECORD byte by byte at the offsets documented in
veltro/records.h, calls VELTRO() and reads MSP:Cuota back: the table of cases
in cases.txt, on two threads at once, each with its own record.

    host_test.py --lib-dir BUILD/lib --cases cases.txt --header include/veltro/records.h
    host_test.py --lib-dir BUILD/lib --cases cases.txt --make-db payroll.db
"""
import argparse
import ctypes
import datetime
import os
import re
import sqlite3
import struct
import sys
import tempfile
import threading
import unittest

# MSP:RECORD as the header documents it: (offset, size) of every field a
# host writes or reads. Written out here on purpose, and checked against the
# header below, so a change of layout cannot pass silently.
MSP_SIZE = 863
MSP = {
    "EMPLEADO": (0, 21), "N_PRESTAMO": (21, 52), "CONCEPTO": (73, 5), "F_INICIO": (78, 4),
    "VALOR": (82, 8), "MONTO_BASE": (90, 8), "MONTO_DEDUC": (98, 8), "PLAZO": (106, 4),
    "AMORTIZACION": (110, 4), "I": (129, 8), "PER_I": (145, 4), "PER_GR_K": (149, 4),
    "CUOTA": (167, 8), "CALENDAR": (185, 16), "TASA_PERIODO": (855, 8),
}
DALVORA_OK, DALVORA_E_ARGUMENT, DALVORA_E_OPEN = 0, 1, 2
DALVORA_MSP = 0
ROUNDS = 100  # calls per case and thread: enough to overlap the threads' calls

ARGS = None
STOP = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)


def library(name):
    if os.name == "nt":
        return ctypes.CDLL(os.path.join(ARGS.lib_dir, name + ".dll"))
    return ctypes.CDLL(os.path.join(ARGS.lib_dir, "lib" + name + ".so"))


class Libraries:
    def __init__(self):
        # The module's dependencies first, from the same folder, so that the
        # module binds to these very copies.
        self.rt = library("veltrort")
        self.dal = library("dalvora")
        self.mod = library("veltro")
        self.VELTRO = self.mod.VELTRO
        self.VELTRO.argtypes, self.VELTRO.restype = [], None
        d = self.dal
        for fn in (d.dalvora_open_database, d.dalvora_create_database, d.dalvora_open_trace):
            fn.argtypes, fn.restype = [ctypes.c_char_p], ctypes.c_int
        d.dalvora_close.argtypes, d.dalvora_close.restype = [], None
        d.dalvora_message.argtypes, d.dalvora_message.restype = [], ctypes.c_char_p
        d.dalvora_record.argtypes, d.dalvora_record.restype = [ctypes.c_int], ctypes.c_void_p
        self.rt.vrt_set_stop_handler.argtypes = [STOP, ctypes.c_void_p]
        self.rt.vrt_set_stop_handler.restype = None

    def msp(self):
        p = self.dal.dalvora_record(DALVORA_MSP)
        assert p, "no MSP:RECORD for this thread"
        return (ctypes.c_ubyte * MSP_SIZE).from_address(p)


def put(rec, field, data):
    off, size = MSP[field]
    assert len(data) <= size, field
    for i in range(size):
        rec[off + i] = data[i] if i < len(data) else 0


def put_text(rec, field, text):
    data = text.encode("utf-8")
    assert len(data) < MSP[field][1], field
    put(rec, field, data)


def get(rec, field):
    off, size = MSP[field]
    return bytes(rec[off:off + size])


def day_number(iso):
    # Day 1 is 1 January of year 1, as Python's proleptic ordinal counts.
    return datetime.date.fromisoformat(iso).toordinal()


def fill(rec, c):
    for i in range(MSP_SIZE):
        rec[i] = 0
    put_text(rec, "EMPLEADO", c["empleado"])
    put_text(rec, "N_PRESTAMO", c["n_prestamo"])
    put_text(rec, "CONCEPTO", c["concepto"])
    put_text(rec, "CALENDAR", c["calendar"])
    put(rec, "F_INICIO", struct.pack("<i", day_number(c["f_inicio"])))
    for f in ("VALOR", "MONTO_BASE", "MONTO_DEDUC", "I"):
        put(rec, f, struct.pack("<d", c[f.lower()]))
    for f in ("PLAZO", "AMORTIZACION", "PER_I", "PER_GR_K"):
        put(rec, f, struct.pack("<i", c[f.lower()]))
    put(rec, "TASA_PERIODO", struct.pack("<d", c["tasa_before"]))
    put(rec, "CUOTA", struct.pack("<d", -7.0))


def read_cases(path):
    concepts, payments, cases, traces = [], [], [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            kind, *v = line.split("|")
            if kind == "concept":
                concepts.append(tuple(v))
            elif kind == "payment":
                payments.append((v[0], v[1], v[2], float(v[3]), v[4]))
            elif kind == "trace":
                traces.append((v[0], v[1], os.path.join(os.path.dirname(path), v[2])))
            elif kind == "case":
                keys = ["name", "empleado", "n_prestamo", "concepto", "calendar", "f_inicio", "valor",
                        "monto_base", "monto_deduc", "plazo", "amortizacion", "i", "per_i", "per_gr_k",
                        "tasa_before", "cuota", "tasa_after"]
                assert len(v) == len(keys), line
                c = dict(zip(keys, v))
                for k in ("valor", "monto_base", "monto_deduc", "i", "tasa_before", "cuota", "tasa_after"):
                    c[k] = float(c[k])
                for k in ("plazo", "amortizacion", "per_i", "per_gr_k"):
                    c[k] = int(c[k])
                cases.append(c)
            else:
                raise ValueError("unknown line: " + line)
    return concepts, payments, cases, traces


def make_database(lib, path, concepts, payments):
    if os.path.exists(path):
        os.remove(path)
    rc = lib.dal.dalvora_create_database(path.encode())
    assert rc == DALVORA_OK, lib.dal.dalvora_message()
    with sqlite3.connect(path) as con:
        con.executemany("INSERT INTO CMP(CONCEPTO, CPTO_I) VALUES(?, ?)", concepts)
        con.executemany("INSERT INTO LIB(EMPLEADO, N_PRESTAMO, FECHA, VALOR, MARCA) VALUES(?, ?, ?, ?, ?)", payments)
    con.close()


class ForeignHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = Libraries()
        cls.dir = tempfile.TemporaryDirectory(prefix="veltro-abi-")
        cls.db = os.path.join(cls.dir.name, "payroll.db")
        concepts, payments, cls.cases, cls.traces = read_cases(ARGS.cases)
        make_database(cls.lib, cls.db, concepts, payments)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def open_db(self, path):
        rc = self.lib.dal.dalvora_open_database(path.encode())
        self.assertEqual(rc, DALVORA_OK, self.lib.dal.dalvora_message())

    def call(self, rec, c):
        fill(rec, c)
        self.lib.VELTRO()
        return struct.unpack("<d", get(rec, "CUOTA"))[0], struct.unpack("<d", get(rec, "TASA_PERIODO"))[0]

    def test_header_documents_these_offsets(self):
        with open(ARGS.header, encoding="utf-8") as f:
            header = dict((m[0], int(m[1])) for m in re.findall(r"\b(VR_MSP_\w+)\s*=\s*(\d+)", f.read()))
        self.assertEqual(header["VR_MSP_SIZE"], MSP_SIZE)
        with open(ARGS.header, encoding="utf-8") as f:
            types = dict((m[0], int(m[1])) for m in re.findall(r"\b(VR_(?:REAL|LONG|DATE)_SIZE)\s*=\s*(\d+)", f.read()))
        self.assertEqual(types, {"VR_REAL_SIZE": 8, "VR_LONG_SIZE": 4, "VR_DATE_SIZE": 4})
        for field, (off, size) in MSP.items():
            self.assertEqual(header["VR_MSP_" + field], off, field)
            if "VR_MSP_%s_SIZE" % field in header:
                self.assertEqual(header["VR_MSP_%s_SIZE" % field], size, field)
            else:
                self.assertIn(size, types.values(), field)

    def test_cases_on_one_thread(self):
        self.open_db(self.db)
        rec = self.lib.msp()
        try:
            for c in self.cases:
                with self.subTest(c["name"]):
                    cuota, tasa = self.call(rec, c)
                    self.assertEqual(cuota, c["cuota"])
                    self.assertEqual(tasa, c["tasa_after"])
        finally:
            self.lib.dal.dalvora_close()

    def test_trace_file_is_written_byte_for_byte(self):
        self.assertTrue(self.traces)
        for name, concepto, expected in self.traces:
            with self.subTest(name):
                trace = os.path.join(self.dir.name, "rru.trace")
                c = dict(next(c for c in self.cases if c["name"] == name), concepto=concepto)
                self.open_db(self.db)
                try:
                    self.assertEqual(self.lib.dal.dalvora_open_trace(trace.encode()), DALVORA_OK)
                    self.assertEqual(self.call(self.lib.msp(), c)[0], c["cuota"])
                finally:
                    self.lib.dal.dalvora_close()
                with open(trace, "rb") as got, open(expected, "rb") as want:
                    self.assertEqual(got.read().decode(), want.read().decode().replace("\r\n", "\n"))
                os.remove(trace)

    def test_two_threads_each_with_its_own_record(self):
        errors, records = [], {}
        start = threading.Barrier(2)

        def work(name, order):
            try:
                self.open_db(self.db)
                rec = self.lib.msp()
                records[name] = ctypes.addressof(rec)
                start.wait()
                for _ in range(ROUNDS):
                    for c in order:
                        cuota, tasa = self.call(rec, c)
                        if (cuota, tasa) != (c["cuota"], c["tasa_after"]):
                            errors.append("%s, %s: MSP:Cuota %r, MSP:TASA_PERIODO %r" % (name, c["name"], cuota, tasa))
                self.lib.dal.dalvora_close()
            except Exception as e:  # reported below, on the test's thread
                errors.append("%s: %r" % (name, e))

        threads = [threading.Thread(target=work, args=("first", self.cases)),
                   threading.Thread(target=work, args=("second", self.cases[::-1]))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors[:5], [])
        self.assertNotEqual(records["first"], records["second"], "the threads shared one MSP:RECORD")

    def test_failing_query_reaches_the_stop_handler(self):
        # A database without LIB: the query of the scheduled payments fails.
        broken = os.path.join(self.dir.name, "no-lib.db")
        with sqlite3.connect(broken) as con:
            con.execute("CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT)")
        messages = []

        @STOP
        def handler(message, context):
            messages.append(message.decode("utf-8", "replace"))

        self.lib.rt.vrt_set_stop_handler(handler, None)
        try:
            self.open_db(broken)
            rec = self.lib.msp()
            cuota, _ = self.call(rec, self.cases[0])
        finally:
            self.lib.rt.vrt_set_stop_handler(STOP(), None)
            self.lib.dal.dalvora_close()
        self.assertEqual(len(messages), 1)
        self.assertIn(" INS ", messages[0])
        self.assertIn("LIB", messages[0])
        self.assertEqual(cuota, -7.0, "MSP:Cuota must be left as the host left it")

    def test_failures_come_back_as_status_and_message(self):
        missing = os.path.join(self.dir.name, "no-such-folder", "payroll.db")
        self.assertEqual(self.lib.dal.dalvora_open_database(missing.encode()), DALVORA_E_OPEN)
        self.assertTrue(self.lib.dal.dalvora_message())
        self.assertEqual(self.lib.dal.dalvora_open_database(None), DALVORA_E_ARGUMENT)
        self.assertTrue(self.lib.dal.dalvora_message())
        self.assertEqual(self.lib.dal.dalvora_open_trace(missing.encode()), DALVORA_E_OPEN)
        self.assertTrue(self.lib.dal.dalvora_message())


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--lib-dir", required=True)
    p.add_argument("--cases", required=True)
    p.add_argument("--header")
    p.add_argument("--make-db", metavar="PATH", help="only write the cases' database to PATH")
    ARGS, rest = p.parse_known_args()
    if ARGS.make_db:
        concepts, payments, _, _ = read_cases(ARGS.cases)
        make_database(Libraries(), ARGS.make_db, concepts, payments)
        return
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
