/*
 * A Windows host that takes the module as a plug-in: it loads the DLLs at
 * run time from a folder, calls the module, and unloads them again, round
 * after round, as a payroll host does when its plug-ins are reloaded.
 *
 *   plugin_host FOLDER DATABASE TRACE ROUNDS [--keep-runtime]
 *
 * FOLDER holds veltro.dll, dalvora.dll and veltrort.dll (and quenstil.dll,
 * which veltro.dll loads itself). Each round loads them with
 * LOAD_WITH_ALTERED_SEARCH_PATH, so that they find each other in FOLDER
 * whatever the host's own folder is, and finds what it calls with
 * GetProcAddress. Then it opens DATABASE (the example database,
 * examples/payroll.sql) and the trace file TRACE, quotes two loans (one of
 * them under the tracing concept PDBG), closes, and frees the DLLs; a
 * second thread that quoted too is still alive when they go, and ends only
 * afterwards. A round is right when every DLL is gone from the process at
 * its end and both installments are the first round's. With
 * --keep-runtime the host holds veltrort.dll loaded from before the first
 * round to after the last, as a host that calls the runtime itself does:
 * only the others come and go.
 *
 * Every path the DLLs take is UTF-8, whatever the code page: the arguments
 * are read as UTF-16 and turned into UTF-8 here, so folder and file names
 * may hold any character. Exit status 0 when every round was right.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include <shellapi.h>

#include <veltro/dalvora.h>
#include <veltro/records.h>

typedef void (*veltro_fn)(void);
typedef dalvora_status (*open_fn)(const char *);
typedef void (*close_fn)(void);
typedef const char *(*message_fn)(void);
typedef unsigned char *(*record_fn)(dalvora_record_id);
typedef int32_t (*date_fn)(int32_t, int32_t, int32_t);
typedef void (*stop_handler_fn)(void (*)(const char *, void *), void *);

/* What one round finds in the DLLs it loaded. */
struct entries {
    HMODULE runtime, data, module;
    veltro_fn veltro;
    open_fn open_database, open_trace;
    close_fn close;
    message_fn message;
    record_fn record;
    date_fn date_from_ymd;
    stop_handler_fn set_stop_handler;
};

static wchar_t folder[MAX_PATH];
static int keep_runtime;
static char database[4 * MAX_PATH], trace[4 * MAX_PATH];

/* A call that cannot be completed returns here instead of ending the host;
   the call then writes no installment. */
static void on_stop(const char *message, void *context)
{
    (void)context;
    fprintf(stderr, "stopped: %s\n", message);
}

static HMODULE load(const wchar_t *name)
{
    wchar_t path[MAX_PATH];
    if (_snwprintf(path, MAX_PATH, L"%ls\\%ls", folder, name) < 0) return NULL;
    path[MAX_PATH - 1] = 0;
    return LoadLibraryExW(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
}

static FARPROC find(HMODULE dll, const char *name, int *missing)
{
    FARPROC f = dll ? GetProcAddress(dll, name) : NULL;
    if (!f) {
        fprintf(stderr, "no %s\n", name);
        *missing = 1;
    }
    return f;
}

static int load_all(struct entries *e)
{
    int missing = 0;
    memset(e, 0, sizeof *e);
    e->runtime = load(L"veltrort.dll");
    e->data = load(L"dalvora.dll");
    e->module = load(L"veltro.dll");
    if (!e->runtime || !e->data || !e->module) {
        fprintf(stderr, "cannot load the DLLs from the folder (Windows error %lu)\n", GetLastError());
        return 0;
    }
    e->veltro = (veltro_fn)find(e->module, "VELTRO", &missing);
    e->open_database = (open_fn)find(e->data, "dalvora_open_database", &missing);
    e->open_trace = (open_fn)find(e->data, "dalvora_open_trace", &missing);
    e->close = (close_fn)find(e->data, "dalvora_close", &missing);
    e->message = (message_fn)find(e->data, "dalvora_message", &missing);
    e->record = (record_fn)find(e->data, "dalvora_record", &missing);
    e->date_from_ymd = (date_fn)find(e->runtime, "vrt_date_from_ymd", &missing);
    e->set_stop_handler = (stop_handler_fn)find(e->runtime, "vrt_set_stop_handler", &missing);
    return !missing;
}

/* Frees the DLLs newest first; each must then be gone from the process,
   not merely released by this host. */
static int unload_all(struct entries *e)
{
    static const wchar_t *const names[] = {L"veltro.dll", L"quenstil.dll", L"dalvora.dll", L"veltrort.dll"};
    int i, gone = 1;
    if (e->module) FreeLibrary(e->module);
    if (e->data) FreeLibrary(e->data);
    if (e->runtime) FreeLibrary(e->runtime);
    for (i = 0; i < (keep_runtime ? 3 : 4); ++i)
        if (GetModuleHandleW(names[i])) {
            fprintf(stderr, "%ls is still loaded\n", names[i]);
            gone = 0;
        }
    return gone;
}

/* Quotes one loan on the calling thread: its MSP:Cuota, NaN when the call
   stopped: request 1 of examples/requests.csv, or the same loan under the
   tracing concept PDBG. */
static double quote(const struct entries *e, int traced)
{
    unsigned char *msp = e->record(DALVORA_MSP);
    const char *concepto = traced ? "PDBG" : "PNOM";
    if (!msp) return NAN;
    memset(msp, 0, VR_MSP_SIZE);
    vr_store_text(msp, VR_MSP_EMPLEADO, VR_MSP_EMPLEADO_SIZE, "1001", 4);
    vr_store_text(msp, VR_MSP_N_PRESTAMO, VR_MSP_N_PRESTAMO_SIZE, "P-2024-001", 10);
    vr_store_text(msp, VR_MSP_CONCEPTO, VR_MSP_CONCEPTO_SIZE, concepto, 4);
    vr_store_text(msp, VR_MSP_CALENDAR, VR_MSP_CALENDAR_SIZE, "C", 1);
    vr_store_date(msp, VR_MSP_F_INICIO, e->date_from_ymd(2024, 3, 1));
    vr_store_real(msp, VR_MSP_VALOR, 5000000);
    vr_store_long(msp, VR_MSP_PLAZO, 360);
    vr_store_long(msp, VR_MSP_AMORTIZACION, 30);
    vr_store_real(msp, VR_MSP_I, 18);
    vr_store_long(msp, VR_MSP_PER_I, 30);
    vr_store_real(msp, VR_MSP_CUOTA, NAN);
    e->veltro();
    return vr_load_real(msp, VR_MSP_CUOTA);
}

/* A second thread quotes, then waits until the DLLs are gone before it
   ends: its end must not reach into them. */
struct worker {
    const struct entries *e;
    HANDLE quoted, may_end;
    double cuota;
};

static DWORD WINAPI work(void *arg)
{
    struct worker *w = (struct worker *)arg;
    w->cuota = NAN;
    if (w->e->open_database(database) == DALVORA_OK) w->cuota = quote(w->e, 0);
    SetEvent(w->quoted);
    WaitForSingleObject(w->may_end, INFINITE);
    return 0;
}

static long file_size(const char *utf8_path)
{
    wchar_t path[MAX_PATH];
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8_path, -1, path, MAX_PATH)) return -1;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return -1;
    return (long)data.nFileSizeLow;
}

/* One round; 1 when it was right. The first round's answers are kept in
   first[] and later rounds held to them. */
static int round_trip(int n, double first[3])
{
    struct entries e;
    struct worker w;
    HANDLE thread = NULL;
    double got[3] = {NAN, NAN, NAN};
    long before, after;
    int right = 1;

    if (!load_all(&e)) {
        unload_all(&e);
        return 0;
    }
    e.set_stop_handler(on_stop, NULL);
    w.e = &e;
    w.quoted = CreateEventW(NULL, TRUE, FALSE, NULL);
    w.may_end = CreateEventW(NULL, TRUE, FALSE, NULL);
    thread = CreateThread(NULL, 0, work, &w, 0, NULL);
    if (!thread) {
        fprintf(stderr, "round %d: cannot start a thread\n", n);
        right = 0;
    } else {
        WaitForSingleObject(w.quoted, INFINITE);
        got[2] = w.cuota;
    }

    before = file_size(trace);
    if (e.open_database(database) != DALVORA_OK || e.open_trace(trace) != DALVORA_OK) {
        fprintf(stderr, "round %d: %s\n", n, e.message());
        right = 0;
    } else {
        got[0] = quote(&e, 0);
        got[1] = quote(&e, 1);
    }
    e.close();
    after = file_size(trace);
    if (after <= (before < 0 ? 0 : before)) {
        fprintf(stderr, "round %d: the traced quote wrote nothing to the trace\n", n);
        right = 0;
    }

    if (!unload_all(&e)) right = 0;
    if (thread) {
        SetEvent(w.may_end);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    CloseHandle(w.quoted);
    CloseHandle(w.may_end);

    if (n == 1) memcpy(first, got, sizeof got);
    if (isnan(got[0]) || isnan(got[1]) || isnan(got[2]) || got[0] != first[0] || got[1] != first[1] ||
        got[2] != first[0]) {
        fprintf(stderr, "round %d: MSP:Cuota %.0f, traced %.0f, on the second thread %.0f\n", n, got[0], got[1],
                got[2]);
        right = 0;
    }
    return right;
}

static int to_utf8(const wchar_t *from, char *to, int cap)
{
    return WideCharToMultiByte(CP_UTF8, 0, from, -1, to, cap, NULL, NULL) > 0;
}

int main(void)
{
    int argc, rounds, n, wrong = 0;
    double first[3];
    HMODULE runtime = NULL;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);

    if (argv && argc == 6 && !wcscmp(argv[5], L"--keep-runtime")) {
        keep_runtime = 1;
        --argc;
    }
    if (!argv || argc != 5) {
        fprintf(stderr, "usage: plugin_host FOLDER DATABASE TRACE ROUNDS [--keep-runtime]\n");
        return 2;
    }
    rounds = _wtoi(argv[4]);
    if (wcslen(argv[1]) >= MAX_PATH - 16 || rounds < 1 || !to_utf8(argv[2], database, sizeof database) ||
        !to_utf8(argv[3], trace, sizeof trace)) {
        fprintf(stderr, "plugin_host: a path too long, or a ROUNDS that is not a count\n");
        return 2;
    }
    wcscpy(folder, argv[1]);
    LocalFree(argv);

    if (keep_runtime && !(runtime = load(L"veltrort.dll"))) {
        fprintf(stderr, "cannot load veltrort.dll from the folder (Windows error %lu)\n", GetLastError());
        return 1;
    }
    for (n = 1; n <= rounds; ++n)
        if (!round_trip(n, first)) ++wrong;
    if (runtime) FreeLibrary(runtime);
    if (wrong) {
        printf("%d of %d rounds went wrong\n", wrong, rounds);
        return 1;
    }
    printf("%d rounds loaded, quoted and unloaded: MSP:Cuota %.0f, traced %.0f\n", rounds, first[0], first[1]);
    return 0;
}
