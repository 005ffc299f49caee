/*
 * A Windows console host of the module DLL.
 *
 *   veltro_win_host CASES WORKDIR [TARGET]
 *
 * Loads veltro.dll with LoadLibrary, finds VELTRO with GetProcAddress and
 * runs the table of cases (the one the Linux host test reads) on a SQLite
 * database: first on the main thread, then on two threads at once, each with
 * its own records. Then a failing query must reach the stop handler, and the
 * DLL must unload and load again. Exit status 0 when everything held.
 *
 * With a TARGET (a PostgreSQL server's) the cases run there instead, whose
 * tables already hold the table's concepts and payments: on the main
 * thread, traced, and on two threads; the steps that are about the SQLite
 * file or the module's loading are left to the run without one.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include <sqlite3.h>

#include <veltro/dalvora.h>
#include <veltro/records.h>
#include <veltro/runtime.h>

/* Reads the case table into static arrays, fills a database from it, and drives the loaded module
   through one routine that clears the calling thread's record, stores a case's inputs, calls the
   entry and compares two results. The steps share the case arrays, the database path and the entry
   pointer, which are set before the worker threads start and which the workers only read. Workers
   report through their own structs, exit codes or files, and the main thread turns these into
   failures. The order in main matters, since the checks on thread instances and pins depend on
   whether the module is loaded at that moment. */
enum { MAX_CASES = 64, MAX_ROWS = 64, FIELDS = 18, ROUNDS = 50 };

typedef void (*veltro_fn)(void);
/* VELTRO has no arguments, so a host that declares it __stdcall calls it
   just as well. */
typedef void(__stdcall *veltro_stdcall_fn)(void);
static veltro_stdcall_fn VELTRO_STDCALL_;
/* Lets run_case, which calls through VELTRO_, reach the entry through the __stdcall pointer
   without any change of its own. VELTRO_STDCALL_ must be set before this is called. */
static void call_as_stdcall(void) { VELTRO_STDCALL_(); }

/* One "case" line of the table. Texts longer than their array less one byte are cut when stored.
   tasa_before goes into the record before the call, while cuota and tasa_after are the answers
   expected after it. */
struct test_case {
    char name[80], empleado[21], n_prestamo[52], concepto[5], calendar[16], f_inicio[11];
    double valor, monto_base, monto_deduc, i, tasa_before, cuota, tasa_after;
    long plazo, amortizacion, per_i, per_gr_k;
};

static struct test_case cases[MAX_CASES];
static int case_count;

/* A case run under a tracing concept, and the trace file it must write. */
struct trace_case {
    char name[80], concepto[5], expected[MAX_PATH];
};
static struct trace_case traces[MAX_CASES];
static int trace_count;
static char database[4 * MAX_PATH];
static int on_target;  /* the database is the TARGET given, filled already */
/* Set by load_module and stale as soon as the module is freed, so run_case must not be called
   again until the next load_module has succeeded. */
static veltro_fn VELTRO_;
static int failures;

/* Reports and counts a failure and lets the run go on. The count is a plain increment, so this is
   called on the main thread only; the worker threads hand their findings back instead. */
static void fail(const char *what, const char *detail)
{
    printf("FAIL %s: %s\n", what, detail);
    ++failures;
}

/* Splits a line at '|' in place, keeping empty fields. */
static int split(char *line, char **field, int max)
{
    int n = 0;
    field[n++] = line;
    for (; *line; ++line)
        if (*line == '|') {
            *line = '\0';
            /* Refuses the line before a field beyond max would be stored, so the array is not
               overrun. Empty fields count: "a||b" gives the three fields "a", "" and "b". */
            if (n == max) return -1;
            field[n++] = line + 1;
        }
    return n;
}

/* Copies a text, cutting it to fit: with cap 5, "ABCDEF" becomes "ABCD". The result is terminated
   in either case. cap must be at least 1, because cap - 1 would wrap round at 0. */
static void copy(char *to, size_t cap, const char *from)
{
    size_t n = strlen(from);
    if (n >= cap) n = cap - 1;
    memcpy(to, from, n);
    to[n] = '\0';
}

/* Runs one statement that returns no rows, with value[0] bound to ?1, value[1] to ?2 and so on.
   Each step depends on rc, so the first error skips the rest. The error text is read before
   sqlite3_finalize, and finalizing a statement that was never prepared does nothing. */
static int exec_bound(sqlite3 *db, const char *sql, char **value, int count)
{
    sqlite3_stmt *st = NULL;
    int k, rc = sqlite3_prepare_v2(db, sql, -1, &st, NULL);
    for (k = 0; rc == SQLITE_OK && k < count; ++k) rc = sqlite3_bind_text(st, k + 1, value[k], -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = sqlite3_step(st) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
    if (rc != SQLITE_OK) fail("fixture", sqlite3_errmsg(db));
    sqlite3_finalize(st);
    return rc == SQLITE_OK;
}

/* Reads the cases and writes their concepts and payments into a new
   database. */
static int load_cases(const char *path)
{
    char line[2048], dir[MAX_PATH];
    size_t dir_len = strlen(path);
    sqlite3 *db = NULL;
    FILE *f = fopen(path, "r");
    if (!f) {
        fail("cases", path);
        return 0;
    }
    while (dir_len && path[dir_len - 1] != '/' && path[dir_len - 1] != '\\') --dir_len;
    /* The cap is dir_len + 1, so the separator is kept: "tests/cases.txt" has dir_len 6 and gives
       "tests/". A path without a folder gives an empty text, and either result can stand directly
       before a file name. */
    copy(dir, dir_len + 1 < sizeof dir ? dir_len + 1 : sizeof dir, path);
    if (!on_target) {
        /* Starts without a file, so that rows left by an earlier run cannot mix with the ones
           inserted below. */
        DeleteFileA(database);
        if (dalvora_create_database(database) != DALVORA_OK) {
            fail("create database", dalvora_message());
            fclose(f);
            return 0;
        }
        if (sqlite3_open(database, &db) != SQLITE_OK) {
            fail("open database", sqlite3_errmsg(db));
            /* SQLite can hand back a handle even when opening fails, and it carries the error
               text, so it is closed here only after the message was used. */
            sqlite3_close(db);
            fclose(f);
            return 0;
        }
    }
    while (fgets(line, sizeof line, f)) {
        /* One slot more than a case line needs. A case line with a 19th field therefore comes back
           as 19 and matches no form, instead of passing as a good one. */
        char *v[FIELDS + 1];
        int n;
        line[strcspn(line, "\r\n")] = '\0';
        if (!line[0] || line[0] == '#') continue;
        n = split(line, v, FIELDS + 1);
        /* With a TARGET, db stays NULL: concept and payment lines are still recognised, so they
           are not reported as unknown, but nothing is written. */
        if (n == 3 && !strcmp(v[0], "concept")) {
            if (db) exec_bound(db, "INSERT INTO CMP(CONCEPTO, CPTO_I) VALUES(?1, ?2)", v + 1, 2);
        } else if (n == 6 && !strcmp(v[0], "payment")) {
            /* The values are bound as text straight from the line, so the amount is cast to a
               number inside the statement. */
            if (db) exec_bound(db, "INSERT INTO LIB(EMPLEADO, N_PRESTAMO, FECHA, VALOR, MARCA) "
                           "VALUES(?1, ?2, ?3, CAST(?4 AS REAL), ?5)", v + 1, 5);
        } else if (n == 4 && !strcmp(v[0], "trace") && trace_count < MAX_CASES) {
            struct trace_case *t = &traces[trace_count++];
            copy(t->name, sizeof t->name, v[1]);
            copy(t->concepto, sizeof t->concepto, v[2]);
            snprintf(t->expected, sizeof t->expected, "%s%s", dir, v[3]);
        } else if (n == FIELDS && !strcmp(v[0], "case") && case_count < MAX_CASES) {
            /* Once the array is full the condition above fails and the line drops to the last
               branch, so a 65th case is reported instead of being left out silently. Trace lines
               are bounded in the same way. */
            struct test_case *c = &cases[case_count++];
            copy(c->name, sizeof c->name, v[1]);
            copy(c->empleado, sizeof c->empleado, v[2]);
            copy(c->n_prestamo, sizeof c->n_prestamo, v[3]);
            copy(c->concepto, sizeof c->concepto, v[4]);
            copy(c->calendar, sizeof c->calendar, v[5]);
            copy(c->f_inicio, sizeof c->f_inicio, v[6]);
            c->valor = atof(v[7]);
            c->monto_base = atof(v[8]);
            c->monto_deduc = atof(v[9]);
            c->plazo = atol(v[10]);
            c->amortizacion = atol(v[11]);
            c->i = atof(v[12]);
            c->per_i = atol(v[13]);
            c->per_gr_k = atol(v[14]);
            c->tasa_before = atof(v[15]);
            c->cuota = atof(v[16]);
            c->tasa_after = atof(v[17]);
        } else {
            fail("cases: a line of unknown form", v[0]);
        }
    }
    fclose(f);
    /* db is NULL when the cases run on a TARGET, and closing NULL does nothing. */
    sqlite3_close(db);
    if (!case_count) fail("cases", "none read");
    return case_count > 0;
}

static void store_text(unsigned char *rec, size_t off, size_t size, const char *text)
{
    vr_store_text(rec, off, size, text, strlen(text));
}

/* One call on the calling thread's MSP:RECORD; 1 when it gave the expected
   answer, else 0 with the answer described in why. */
static int run_case(const struct test_case *c, char *why, size_t cap)
{
    unsigned char *msp = dalvora_record(DALVORA_MSP);
    double cuota, tasa;
    if (!msp) {
        snprintf(why, cap, "no MSP:RECORD");
        return 0;
    }
    /* Clears what the previous case left in the record, so that the answer depends on this case's
       fields alone. The record is the calling thread's own, which is what lets two threads run
       cases at once. */
    memset(msp, 0, VR_MSP_SIZE);
    store_text(msp, VR_MSP_EMPLEADO, VR_MSP_EMPLEADO_SIZE, c->empleado);
    store_text(msp, VR_MSP_N_PRESTAMO, VR_MSP_N_PRESTAMO_SIZE, c->n_prestamo);
    store_text(msp, VR_MSP_CONCEPTO, VR_MSP_CONCEPTO_SIZE, c->concepto);
    store_text(msp, VR_MSP_CALENDAR, VR_MSP_CALENDAR_SIZE, c->calendar);
    vr_store_date(msp, VR_MSP_F_INICIO, vrt_date_parse_iso(c->f_inicio, strlen(c->f_inicio)));
    vr_store_real(msp, VR_MSP_VALOR, c->valor);
    vr_store_real(msp, VR_MSP_MONTO_BASE, c->monto_base);
    vr_store_real(msp, VR_MSP_MONTO_DEDUC, c->monto_deduc);
    vr_store_long(msp, VR_MSP_PLAZO, (int32_t)c->plazo);
    vr_store_long(msp, VR_MSP_AMORTIZACION, (int32_t)c->amortizacion);
    vr_store_real(msp, VR_MSP_I, c->i);
    vr_store_long(msp, VR_MSP_PER_I, (int32_t)c->per_i);
    vr_store_long(msp, VR_MSP_PER_GR_K, (int32_t)c->per_gr_k);
    vr_store_real(msp, VR_MSP_TASA_PERIODO, c->tasa_before);
    /* A marker that shows whether the call wrote the field. If the call leaves it alone, -7 is
       read back, which fails any case that does not expect exactly that. */
    vr_store_real(msp, VR_MSP_CUOTA, -7);
    VELTRO_();
    cuota = vr_load_real(msp, VR_MSP_CUOTA);
    tasa = vr_load_real(msp, VR_MSP_TASA_PERIODO);
    /* Compared exactly, with no tolerance, so two values that print alike at eight digits can
       still fail. */
    if (cuota == c->cuota && tasa == c->tasa_after) return 1;
    snprintf(why, cap, "%s: MSP:Cuota %.8g (expected %.8g), MSP:TASA_PERIODO %.8g (expected %.8g)", c->name, cuota,
             c->cuota, tasa, c->tasa_after);
    return 0;
}

/* Opens the database once for this thread and keeps it open over the whole table. A case that
   fails is reported and the next one still runs, but a database that cannot be opened ends the
   step. */
static void cases_on_the_main_thread(void)
{
    char why[512];
    int k;
    if (dalvora_open_database(database) != DALVORA_OK) {
        fail("open database", dalvora_message());
        return;
    }
    for (k = 0; k < case_count; ++k) {
        if (run_case(&cases[k], why, sizeof why))
            printf("ok   %s\n", cases[k].name);
        else
            fail("main thread", why);
    }
    dalvora_close();
}

/* A whole file's bytes, '\r' dropped; NULL when it cannot be read. */
static char *read_stream(FILE *f, size_t *size);
static char *read_file(const char *path, size_t *size) { return read_stream(fopen(path, "rb"), size); }

/* The same of a file named in UTF-8. */
static char *read_utf8_file(const char *path, size_t *size)
{
    wchar_t wide[MAX_PATH];
    /* A path that is not valid UTF-8, or does not fit the wide buffer, gives NULL and leaves *size
       alone, as a file that cannot be opened does. Callers therefore start their size at 0. */
    if (!MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, MAX_PATH)) return NULL;
    return read_stream(_wfopen(wide, L"rb"), size);
}

static char *read_stream(FILE *f, size_t *size)
{
    char *text;
    size_t n = 0;
    int c;
    /* Both callers pass the result of their open call unchecked, so a missing file ends here. */
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    /* The length found at the end of the file is an upper bound, since dropping '\r' only shortens
       the text; the extra byte holds the terminating zero. For "a\r\n" it allocates 4 bytes and
       stores "a\n" with n = 2. The caller frees the result. */
    text = (char *)malloc((size_t)ftell(f) + 1);
    fseek(f, 0, SEEK_SET);
    while (text && (c = fgetc(f)) != EOF)
        if (c != '\r') text[n++] = (char)c;
    fclose(f);
    if (text) text[n] = '\0';
    *size = n;
    return text;
}

/* The trace a case writes under a tracing concept, byte for byte the file
   the Linux host test checks too: appended one by one, held and released
   as one piece, and captured instead of written. */
static void trace_files_as_on_linux(const char *workdir)
{
    static const char *const modes[] = {"", " (held)", " (captured)"};
    int k, j;
    char trace[MAX_PATH], why[512];
    snprintf(trace, sizeof trace, "%s\\rru.trace", workdir);
    if (!trace_count) fail("trace", "no trace case");
    /* One counter runs over trace cases and modes together: k / 3 picks the trace case and k % 3
       the mode, so k = 5 is the second trace case, captured. */
    for (k = 0; k < trace_count * 3; ++k) {
        struct test_case c;
        int mode = k % 3;
        char *got, *want;
        size_t got_size = 0, want_size = 0;
        const struct trace_case *t = &traces[k / 3];
        /* Stops at the first case with the trace's name, or at case_count when there is none. */
        for (j = 0; j < case_count && strcmp(cases[j].name, t->name); ++j) continue;
        if (j == case_count) {
            fail("trace: no such case", t->name);
            continue;
        }
        /* Works on a copy, because the tracing concept put in next must not stay in the table that
           later steps run. */
        c = cases[j];
        copy(c.concepto, sizeof c.concepto, t->concepto);
        /* The trace is opened for appending, so text from the previous mode would otherwise stay
           in front of this one's and spoil the comparison. */
        DeleteFileA(trace);
        if (dalvora_open_database(database) != DALVORA_OK || dalvora_open_trace(trace) != DALVORA_OK) {
            fail("trace: open", dalvora_message());
            dalvora_close();
            continue;
        }
        /* Holding or capturing has to begin after the trace is open and before the call, or the
           call's records would go straight to the file. */
        if (mode == 1) dalvora_hold_trace();
        if (mode == 2) dalvora_capture_trace(1);
        if (!run_case(&c, why, sizeof why)) fail("trace", why);
        if (mode == 1 && dalvora_release_trace() != 0) fail("trace: release", dalvora_trace_error());
        got = NULL;
        if (mode == 2) {
            const char *text = dalvora_captured_trace(&got_size);
            /* The library's text is copied, terminating zero included, before capturing is
               switched off. got is then a heap block of this function in every mode, so one free
               at the end serves them all. */
            got = (char *)malloc(got_size + 1);
            if (got) memcpy(got, text, got_size + 1);
            dalvora_capture_trace(0);
        }
        dalvora_close();
        if (mode != 2) {
            got = read_file(trace, &got_size);
        } else {
            size_t written = 0;
            char *file = read_file(trace, &written);
            /* While capturing, the file must exist and be empty: a missing file fails here just as
               a written one does. */
            if (!file || written) fail("trace: written while captured", trace);
            free(file);
        }
        want = read_file(t->expected, &want_size);
        if (!want)
            fail("trace: cannot read", t->expected);
        else if (!got)
            fail("trace: nothing written", trace);
        else if (got_size != want_size || memcmp(got, want, got_size)) {
            fail("trace: differs from", t->expected);
            printf("written%s:\n%s", modes[mode], got);
        }
        else
            printf("ok   trace of %s%s\n", t->name, modes[mode]);
        free(got);
        free(want);
    }
}

/* Threads that hold and release call by call into one trace file, each
   through a handle of its own: every call's lines arrive together and in
   order, and none is lost or written over. */
enum { PIECE_THREADS = 4, PIECE_CALLS = 200 };
static char shared_trace[MAX_PATH];

/* The thread's number travels as the pointer value itself, so there is no argument variable that
   the creating loop could change under it. The exit status is 0 only if the trace opened and no
   release reported a loss. */
static DWORD WINAPI write_pieces(LPVOID arg)
{
    int id = (int)(INT_PTR)arg, c, k;
    if (dalvora_open_trace(shared_trace) != DALVORA_OK) return 1;
    for (c = 0; c < PIECE_CALLS; ++c) {
        /* Gives pieces of 1 to 5 lines that differ between neighbouring calls and threads: thread
           3 in call 4 writes 1 + 7 % 5 = 3 lines. The total goes into each line, so the reader
           needs no knowledge of this formula. */
        int lines = 1 + (c + id) % 5;
        dalvora_hold_trace();
        for (k = 1; k <= lines; ++k) {
            unsigned char *rru = dalvora_record(DALVORA_RRU);
            char line[64];
            int n = snprintf(line, sizeof line, "W%d C%d L%d/%d", id, c, k, lines);
            /* The record has a fixed size, so it is filled with blanks and the line laid over it
               without its terminating zero. The check later compares whole lines without trailing
               blanks, so it relies on the padding not reaching the file. */
            memset(rru, ' ', VR_RRU_SIZE);
            memcpy(rru, line, (size_t)n);
            dalvora_append(dalvora_file_instance(DALVORA_FILE_RRU));
        }
        if (dalvora_release_trace() != 0) return 1;
    }
    dalvora_close();
    return 0;
}

static void pieces_of_many_threads_stay_whole(const char *workdir)
{
    HANDLE t[PIECE_THREADS];
    int k, calls = 0, bad = 0;
    DWORD status;
    char *text, *line;
    size_t size = 0;
    snprintf(shared_trace, sizeof shared_trace, "%s\\pieces.trace", workdir);
    DeleteFileA(shared_trace);
    for (k = 0; k < PIECE_THREADS; ++k) {
        t[k] = CreateThread(NULL, 0, write_pieces, (LPVOID)(INT_PTR)k, 0, NULL);
        if (!t[k]) {
            fail("pieces", "CreateThread failed");
            return;
        }
    }
    WaitForMultipleObjects(PIECE_THREADS, t, TRUE, INFINITE);
    for (k = 0; k < PIECE_THREADS; ++k) {
        if (!GetExitCodeThread(t[k], &status) || status != 0) bad = 1;
        CloseHandle(t[k]);
    }
    if (bad) fail("pieces", "a thread could not write its trace");
    text = read_file(shared_trace, &size);
    if (!text) {
        fail("pieces: cannot read", shared_trace);
        return;
    }
    /* The first line of a piece tells how many must follow, and each of those is rebuilt and
       compared: after "W2 C0 L1/3" only "W2 C0 L2/3" and then "W2 C0 L3/3" will do. Pieces of
       different threads may come in any order, since only the lines within a piece are tied
       together. */
    for (line = strtok(text, "\n"); line && !bad;) {
        int id, c, first, lines, j;
        if (sscanf(line, "W%d C%d L%d/%d", &id, &c, &first, &lines) != 4 || first != 1) break;
        for (j = 2; j <= lines && !bad; ++j) {
            char want[64];
            line = strtok(NULL, "\n");
            snprintf(want, sizeof want, "W%d C%d L%d/%d", id, c, j, lines);
            bad = !line || strcmp(line, want) != 0;
        }
        ++calls;
        line = strtok(NULL, "\n");
    }
    /* A break out of the loop leaves line set, which marks a line that did not begin a piece. The
       count of 4 * 200 = 800 catches pieces that are missing as a whole. */
    if (bad || line || calls != PIECE_THREADS * PIECE_CALLS)
        fail("pieces", "a call's trace lines were split, lost or written over");
    else
        printf("ok   %d calls of %d threads, each call's trace lines together\n", calls, PIECE_THREADS);
    free(text);
}

/* A pin holds for its own thread's lookups and ends with the thread, which
   frees it from fiber-local storage. The utility library comes with the
   module and goes with it, so its functions are looked up, not linked. A
   thread that still holds a pin when the module is unloaded must end
   without calling into the library that is gone. */
typedef void (*pin_fn)(const char *, const char *);
typedef size_t (*lookup_fn)(const char *, const char *, const char *, const char *, unsigned char, char *, size_t);
static pin_fn pin_;
static lookup_fn lookup_;

/* Tells whether a lookup on the calling thread gives "1". The text handed to the lookup says
   MSP:Debug=0, so a "1" is taken as the work of a pin. */
static int debug_reads_1(void)
{
    char out[8];
    lookup_("MSP:Debug", "No", "No", "MSP:Debug=0", 0, out, sizeof out);
    return strcmp(out, "1") == 0;
}

/* pinned says that the waiting thread has set its pin, and unloaded lets it end. They outlive the
   function that creates them: the thread stays in its wait until the step after the unload sets
   the event and closes all three handles. */
static HANDLE pinned, unloaded, pinned_thread;

/* The thread sits in its wait while the module is unloaded. After the wait it must return without
   using pin_ or lookup_, whose code is no longer there. */
static DWORD WINAPI pin_and_wait(LPVOID arg)
{
    (void)arg;
    pin_("MSP:Debug", "1");
    SetEvent(pinned);
    WaitForSingleObject(unloaded, INFINITE);
    return 0;
}

/* Writes its answer into a variable on the creating function's stack, which lives long enough
   because that function waits for the thread to end. */
static DWORD WINAPI pin_and_end(LPVOID arg)
{
    pin_("MSP:Debug", "1");
    *(int *)arg = debug_reads_1();
    return 0;
}

static void a_pin_stays_on_its_thread(void)
{
    int seen = 0;
    /* GetModuleHandleA adds no reference, so this handle does not keep the library loaded when the
       module is freed later. */
    HANDLE t, q = GetModuleHandleA("quenstil.dll");
    pin_ = q ? (pin_fn)(void (*)(void))GetProcAddress(q, "quenstil_pin_parameter") : NULL;
    lookup_ = q ? (lookup_fn)(void (*)(void))GetProcAddress(q, "VARCPTGEN") : NULL;
    if (!pin_ || !lookup_) {
        fail("pin", "quenstil.dll or its functions not found");
        return;
    }
    t = CreateThread(NULL, 0, pin_and_end, &seen, 0, NULL);
    if (!t) {
        fail("pin", "CreateThread failed");
        return;
    }
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    if (!seen)
        fail("pin", "the pinning thread did not read its pin");
    else if (debug_reads_1())
        fail("pin", "another thread's pin was read");
    else
        printf("ok   a pin holds on its own thread and ends with it\n");
    /* Both events must exist before the thread that uses them starts. The wait below makes sure
       that the pin is really set when this step returns, since the unload in main comes later and
       would otherwise test nothing. */
    pinned = CreateEventA(NULL, TRUE, FALSE, NULL);
    unloaded = CreateEventA(NULL, TRUE, FALSE, NULL);
    pinned_thread = CreateThread(NULL, 0, pin_and_wait, NULL, 0, NULL);
    if (!pinned || !unloaded || !pinned_thread)
        fail("pin", "CreateThread failed");
    else
        WaitForSingleObject(pinned, INFINITE);
}

/* After the unload: the thread that kept its pin ends. */
static void a_pinned_thread_ends_after_the_unload(void)
{
    /* Without a thread there is nothing to wait for, and the reason was already reported when the
       pin step failed. */
    if (!pinned_thread) return;
    SetEvent(unloaded);
    /* Reaching the line after this wait is the actual check: a thread that called into the
       unloaded library while ending would bring the process down here. */
    WaitForSingleObject(pinned_thread, INFINITE);
    CloseHandle(pinned_thread);
    CloseHandle(pinned);
    CloseHandle(unloaded);
    printf("ok   a thread that kept a pin ends after the unload\n");
}

/* One thread's task and its findings, written by the thread and read by the main thread after the
   wait. wrong counts the failed cases, why keeps the text of the first, and msp is the address of
   the thread's record. */
struct worker {
    int reverse;
    int wrong;
    unsigned char *msp;
    char why[512];
};

static DWORD WINAPI work(LPVOID arg)
{
    struct worker *w = (struct worker *)arg;
    int round, k;
    if (dalvora_open_database(database) != DALVORA_OK) {
        snprintf(w->why, sizeof w->why, "open database: %s", dalvora_message());
        w->wrong = 1;
        return 0;
    }
    w->msp = dalvora_record(DALVORA_MSP);
    for (round = 0; round < ROUNDS; ++round)
        for (k = 0; k < case_count; ++k) {
            char why[512];
            /* Every failure raises wrong, but only the first copies its text, because only then is
               the old value 0. In reverse the index runs from case_count - 1 down to 0. */
            if (!run_case(&cases[w->reverse ? case_count - 1 - k : k], why, sizeof why) && !w->wrong++)
                copy(w->why, sizeof w->why, why);
        }
    dalvora_close();
    return 0;
}

static void cases_on_two_threads(void)
{
    struct worker w[2];
    HANDLE t[2];
    int k;
    memset(w, 0, sizeof w);
    /* The threads go through the table in opposite directions, so they mostly work on different
       cases at the same moment, and values that crossed over between them would show up as wrong
       answers. */
    w[1].reverse = 1;
    for (k = 0; k < 2; ++k) {
        t[k] = CreateThread(NULL, 0, work, &w[k], 0, NULL);
        if (!t[k]) {
            fail("two threads", "CreateThread failed");
            return;
        }
    }
    WaitForMultipleObjects(2, t, TRUE, INFINITE);
    for (k = 0; k < 2; ++k) {
        CloseHandle(t[k]);
        if (w[k].wrong) fail(k ? "second thread" : "first thread", w[k].why);
    }
    /* Both threads have ended by now, so only the addresses are compared and the records are not
       read. */
    if (w[0].msp && w[0].msp == w[1].msp) fail("two threads", "they shared one MSP:RECORD");
    /* failures counts the whole run, so this line also stays out when an earlier step failed. */
    if (!failures) printf("ok   %d cases x %d rounds on two threads at once\n", case_count, ROUNDS);
}

static LONG stops;
static char stop_message[1024];

/* Keeps a copy of the message for the check that follows the call, cut to 1023 characters if it is
   longer. */
static void on_stop(const char *message, void *context)
{
    (void)context;
    InterlockedIncrement(&stops);
    copy(stop_message, sizeof stop_message, message);
}

/* Builds a database with a CMP table but no LIB table, so a query on LIB must fail during the
   call. The handler has to be called exactly once, with a message that contains " INS " and names
   LIB. */
static void failing_query_reaches_the_stop_handler(const char *workdir)
{
    char path[MAX_PATH], why[512];
    sqlite3 *db = NULL;
    struct test_case c = cases[0];
    snprintf(path, sizeof path, "%s\\no-lib.db", workdir);
    DeleteFileA(path);
    if (sqlite3_open(path, &db) != SQLITE_OK ||
        sqlite3_exec(db, "CREATE TABLE CMP(CONCEPTO TEXT PRIMARY KEY, CPTO_I TEXT)", NULL, NULL, NULL) != SQLITE_OK) {
        fail("stop", sqlite3_errmsg(db));
        sqlite3_close(db);
        return;
    }
    sqlite3_close(db);
    if (dalvora_open_database(path) != DALVORA_OK) {
        fail("stop: open database", dalvora_message());
        return;
    }
    vrt_set_stop_handler(on_stop, NULL);
    c.cuota = -7;  /* the host's value stays */
    /* The rate is expected back unchanged as well, so run_case passes only if the stopped call
       left both result fields as they were stored. */
    c.tasa_after = c.tasa_before;
    if (!run_case(&c, why, sizeof why)) fail("stop", why);
    /* Taken out again so that later steps do not run under this handler. */
    vrt_set_stop_handler(NULL, NULL);
    dalvora_close();
    if (stops != 1)
        fail("stop", "the handler was not called once");
    else if (!strstr(stop_message, " INS ") || !strstr(stop_message, "LIB"))
        fail("stop: unexpected message", stop_message);
    else
        printf("ok   a failing query stops with: %s\n", stop_message);
}

static char leftover_trace[MAX_PATH];

/* Binds a trace file and ends without closing anything. */
static DWORD WINAPI leave_files_open(LPVOID arg)
{
    char why[512];
    (void)arg;
    if (dalvora_open_database(database) == DALVORA_OK && dalvora_open_trace(leftover_trace) == DALVORA_OK)
        run_case(&cases[0], why, sizeof why);
    return 0;
}

/* The thread's end frees its instances: its files are closed, so the trace
   file, opened without delete sharing, can then be deleted. */
static void thread_end_closes_its_files(const char *workdir)
{
    HANDLE t;
    snprintf(leftover_trace, sizeof leftover_trace, "%s\\leftover.trace", workdir);
    DeleteFileA(leftover_trace);
    t = CreateThread(NULL, 0, leave_files_open, NULL, 0, NULL);
    if (!t) {
        fail("thread end", "CreateThread failed");
        return;
    }
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    /* The thread's exit status says nothing about its work, so the presence of the file is what
       shows that the trace was opened. */
    if (GetFileAttributesA(leftover_trace) == INVALID_FILE_ATTRIBUTES)
        fail("thread end", "the thread could not open its trace file");
    else if (!DeleteFileA(leftover_trace))
        fail("thread end", "the ended thread's trace file is still open");
    else
        printf("ok   a thread's end closes its files\n");
}

/* A kind of per-thread object that counts how often the runtime builds and
   frees one: made known to the runtime, it shows which threads the loader's
   notifications reached. */
/* Paths are UTF-8 whatever the code page, the database's and the trace's
   alike, in a folder and files named outside ASCII; a text no file name can
   be made of is refused, saying so. */
static void paths_are_utf8(const char *workdir)
{
    /* Written as byte escapes, so the text is UTF-8 whatever encoding the compiler assumes for the
       source. */
    static const char folder[] = "n\xc3\xb3mina \xe7\xb5\xa6\xe6\x96\x99"; /* "nómina 給料" */
    /* Neither path can be UTF-8: the byte FF does not occur in it at all, and E9 starts a sequence
       of three bytes, which the '.' after it breaks off. */
    static const struct {
        dalvora_status (*open)(const char *);
        const char *path, *message;
    } refused[] = {
        {dalvora_open_database, "\xff.db", "cannot open database \"\xff.db\": the path is not UTF-8"},
        {dalvora_open_trace, "t-\xe9.txt", "cannot open trace file \"t-\xe9.txt\" for appending: the path is not UTF-8"},
    };
    char db[MAX_PATH], trace[MAX_PATH], why[512];
    wchar_t wide[MAX_PATH];
    char *got, *want;
    size_t got_size = 0, want_size = 0;
    struct test_case c;
    int j, k, ok = 1;

    /* The search may look at traces[0] before trace_count is checked, because static storage
       starts out zeroed and the name is then just empty. */
    for (j = 0; j < case_count && strcmp(cases[j].name, traces[0].name); ++j) continue;
    if (!trace_count || j == case_count) {
        fail("utf-8 paths", "no trace case");
        return;
    }
    c = cases[j];
    copy(c.concepto, sizeof c.concepto, traces[0].concepto);
    snprintf(db, sizeof db, "%s\\%s", workdir, folder);
    MultiByteToWideChar(CP_UTF8, 0, db, -1, wide, MAX_PATH);
    /* The result is not checked, because the folder may be there from an earlier run; if it is
       really missing, the move below fails and is reported. */
    CreateDirectoryW(wide, NULL);
    snprintf(db, sizeof db, "%s\\%s\\base-\xc3\xbc.db", workdir, folder);
    snprintf(trace, sizeof trace, "%s\\%s\\t-utf8-\xc3\xa9.txt", workdir, folder);
    MultiByteToWideChar(CP_UTF8, 0, db, -1, wide, MAX_PATH);
    /* Goes through a plain ASCII name in the current folder, because CopyFileA takes its paths in
       the code page and cannot be relied on to name the target. The move does not allow copying,
       so the current folder and WORKDIR must be on the same volume. */
    if (!CopyFileA(database, "utf8-copy.db", FALSE) || !MoveFileExW(L"utf8-copy.db", wide, MOVEFILE_REPLACE_EXISTING)) {
        fail("utf-8 paths", "cannot copy the database");
        return;
    }
    MultiByteToWideChar(CP_UTF8, 0, trace, -1, wide, MAX_PATH);
    /* Removes an earlier run's trace, which the new text would otherwise be appended to. */
    DeleteFileW(wide);
    if (dalvora_open_database(db) != DALVORA_OK || dalvora_open_trace(trace) != DALVORA_OK) {
        fail("utf-8 paths: open", dalvora_message());
        dalvora_close();
        return;
    }
    if (!run_case(&c, why, sizeof why)) fail("utf-8 paths: call", why);
    dalvora_close();
    got = read_utf8_file(trace, &got_size);
    want = read_file(traces[0].expected, &want_size);
    if (!got || !want || got_size != want_size || memcmp(got, want, got_size)) {
        fail("utf-8 paths: the trace under its UTF-8 name differs from", traces[0].expected);
        ok = 0;
    }
    free(got);
    free(want);
    for (k = 0; k < 2; ++k)
        if (refused[k].open(refused[k].path) != DALVORA_E_OPEN || strcmp(dalvora_message(), refused[k].message)) {
            fail("utf-8 paths: not refused as not UTF-8", dalvora_message());
            ok = 0;
        }
    if (ok) printf("ok   database and trace on UTF-8 paths\n");
}

/* Raised with interlocked calls because they run on the threads being started and ended. The main
   thread compares them only after waiting for the thread concerned. */
static LONG built, freed;
static void count_init(void *p) { (void)p; InterlockedIncrement(&built); }
static void count_fini(void *p) { (void)p; InterlockedIncrement(&freed); }
static const vrt_instance_type counted = {sizeof(int), count_init, count_fini};

static DWORD WINAPI do_nothing(LPVOID arg)
{
    (void)arg;
    return 0;
}

/* Starts and ends a thread that calls nothing; says whether its instances
   were built and freed. */
static int idle_thread_gets_instances(void)
{
    LONG b = built, f = freed;
    HANDLE t = CreateThread(NULL, 0, do_nothing, NULL, 0, NULL);
    if (!t) return -1;
    /* A thread's handle is signalled only after its DLL detach notifications have run, so both
       counts are final once the wait returns. */
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    /* The counts are compared with those taken before the thread, so earlier threads do not
       matter. 1 means built and freed, 0 means neither, and -1 means one without the other, or no
       thread at all. The caller accepts -1 in neither state. */
    if (built == b + 1 && freed == f + 1) return 1;
    if (built == b && freed == f) return 0;
    return -1;
}

static DWORD WINAPI use_an_instance(LPVOID arg)
{
    (void)arg;
    /* Asking for the instance is what sets this thread apart from the idle one: it gets one
       without any notification from the loader. */
    return vrt_instance(&counted) ? 0 : 1;
}

/* Without the module's load entry, a thread's instances are still freed
   when it ends, and the process still ends afterwards. */
static void thread_end_frees_without_the_module(void)
{
    LONG b = built, f = freed;
    HANDLE t = CreateThread(NULL, 0, use_an_instance, NULL, 0, NULL);
    if (!t) {
        fail("thread end", "CreateThread failed");
        return;
    }
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    if (built != b + 1 || freed != f + 1)
        fail("thread end", "an ended thread's instance was not freed");
    else
        printf("ok   a thread's end frees its instances without the module loaded\n");
}

static void loader_notifications_reach_the_runtime(int loaded)
{
    int got = idle_thread_gets_instances();
    if (loaded && got != 1)
        fail("thread attach/detach", "a new thread's instances were not built and freed by the DLL's load entry");
    else if (!loaded && got != 0)
        fail("thread attach/detach", "without veltro.dll loaded, a thread that calls nothing got instances");
    else
        printf("ok   %s\n", loaded ? "thread start and end build and free a thread's instances"
                                   : "no instances for threads once the module is unloaded");
}

/* Also sets VELTRO_. On success the caller holds one reference and gives it back with FreeLibrary.
   On failure the reason is already reported, and a module without the entry is released here, so a
   caller that gets NULL has nothing to undo. */
static HMODULE load_module(void)
{
    HMODULE m = LoadLibraryA("veltro.dll");
    if (!m) {
        char why[64];
        snprintf(why, sizeof why, "LoadLibrary(veltro.dll) failed, error %lu", GetLastError());
        fail("load", why);
        return NULL;
    }
    VELTRO_ = (veltro_fn)(void (*)(void))GetProcAddress(m, "VELTRO");
    if (!VELTRO_) {
        fail("load", "veltro.dll has no export named VELTRO");
        FreeLibrary(m);
        return NULL;
    }
    return m;
}

int main(int argc, char **argv)
{
    HMODULE module;
    char why[512];
    setvbuf(stdout, NULL, _IONBF, 0);  /* every line out at once, should a step hang */
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s CASES WORKDIR [TARGET]\n", argv[0]);
        return 2;
    }
    on_target = argc == 4;
    if (on_target)
        copy(database, sizeof database, argv[3]);
    else
        snprintf(database, sizeof database, "%s\\win-host.db", argv[2]);
    /* The database name must be set before this, because load_cases creates the file under it. */
    if (!load_cases(argv[1])) return 1;
    if (on_target) {
        module = load_module();
        if (!module) return 1;
        cases_on_the_main_thread();
        trace_files_as_on_linux(argv[2]);
        cases_on_two_threads();
        FreeLibrary(module);
        printf("%s\n", failures ? "FAILED" : "all passed");
        return failures ? 1 : 0;
    }
    /* Registered before the first test thread starts, so that the checks with and without the
       module count the same kind, and a count that stays at 0 really means that no instance was
       built. */
    vrt_register_instance_type(&counted);
    loader_notifications_reach_the_runtime(0);
    thread_end_frees_without_the_module();
    module = load_module();
    if (!module) return 1;
    loader_notifications_reach_the_runtime(1);

    cases_on_the_main_thread();
    trace_files_as_on_linux(argv[2]);
    pieces_of_many_threads_stay_whole(argv[2]);
    /* Has to run while the module is loaded, since its library comes with it, and leaves behind
       the pinned thread that waits for the unload. */
    a_pin_stays_on_its_thread();
    cases_on_two_threads();
    failing_query_reaches_the_stop_handler(argv[2]);
    thread_end_closes_its_files(argv[2]);
    paths_are_utf8(argv[2]);

    /* Unloading runs the module's shut-down; loading again its start-up. */
    if (!FreeLibrary(module))
        fail("unload", "FreeLibrary failed");
    else if (GetModuleHandleA("veltro.dll"))
        fail("unload", "veltro.dll is still loaded");
    else if (GetModuleHandleA("quenstil.dll"))
        fail("unload", "quenstil.dll is still loaded");
    else
        loader_notifications_reach_the_runtime(0);
    /* Called whatever the unload checks found, so that the waiting thread is let go before the
       module is loaded again. */
    a_pinned_thread_ends_after_the_unload();
    module = load_module();
    if (module) {
        if (dalvora_open_database(database) != DALVORA_OK)
            fail("reload: open database", dalvora_message());
        else if (!run_case(&cases[0], why, sizeof why))
            fail("reload", why);
        else
            printf("ok   unloaded, loaded again and called\n");
        {
            HANDLE q = GetModuleHandleA("quenstil.dll");
            /* The old pointer went stale with the unload, so the function is looked up anew. The
               main thread never set a pin, so reading "1" here would mean that one had survived or
               leaked across threads. */
            lookup_ = q ? (lookup_fn)(void (*)(void))GetProcAddress(q, "VARCPTGEN") : NULL;
            if (!lookup_ || debug_reads_1()) fail("reload", "a pin outlived the unload");
        }
        VELTRO_STDCALL_ = (veltro_stdcall_fn)(void (*)(void))GetProcAddress(module, "VELTRO");
        /* From here on run_case goes through the wrapper. The condition below tests
           VELTRO_STDCALL_ before run_case, so a missing export is reported as a failure and not
           called. */
        VELTRO_ = call_as_stdcall;
        if (dalvora_open_database(database) == DALVORA_OK && VELTRO_STDCALL_ && run_case(&cases[0], why, sizeof why))
            printf("ok   called as __stdcall\n");
        else
            fail("__stdcall", "the call through a __stdcall pointer failed");
        dalvora_close();
        FreeLibrary(module);
    }

    printf("%s\n", failures ? "FAILED" : "all passed");
    return failures ? 1 : 0;
}
