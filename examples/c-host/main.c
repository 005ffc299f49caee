/*
 * A host of the installment module written in plain C.
 *
 *   veltro_c_host DATABASE
 *
 * Two worker threads each bind the payroll database for themselves, fill
 * their own MSP:RECORD with a loan and call VELTRO() many times; each prints
 * the installment it got. The loans are two of examples/requests.csv, on
 * the example database (examples/payroll.sql): a nominal rate with two
 * scheduled payments (concept PNOM) and an effective rate (PEFE), which also
 * writes the periodic rate. On that database it prints example-output.txt,
 * the installments `veltro quote` gives for the same requests. Exit status 0
 * when every call of a thread gave that thread's first answer and the
 * database held both concepts.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <veltro/dalvora.h>
#include <veltro/records.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

#ifdef _WIN32
#include <windows.h>
typedef HANDLE worker_thread;
#define WORKER_RESULT DWORD WINAPI
static int start_worker(worker_thread *t, LPTHREAD_START_ROUTINE fn, void *arg)
{
    *t = CreateThread(NULL, 0, fn, arg, 0, NULL);
    return *t != NULL;
}
static void join_worker(worker_thread t)
{
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
}
#else
#include <pthread.h>
typedef pthread_t worker_thread;
#define WORKER_RESULT void *
static int start_worker(worker_thread *t, void *(*fn)(void *), void *arg) { return pthread_create(t, NULL, fn, arg) == 0; }
static void join_worker(worker_thread t) { pthread_join(t, NULL); }
#endif

enum { CALLS = 1000 };

/* A loan request, as the host keeps it before it fills MSP:RECORD. */
struct loan {
    const char *empleado, *n_prestamo, *concepto, *calendar;
    int32_t year, month, day; /* F_INICIO */
    double valor, i;
    int32_t plazo, amortizacion, per_i;
};

/* Requests 1 and 4 of examples/requests.csv. */
static const struct loan loans[2] = {
    {"1001", "P-2024-001", "PNOM", "C", 2024, 3, 1, 5000000, 18, 360, 30, 30},
    {"1003", "P-2024-010", "PEFE", "C", 2024, 5, 15, 3000000, 24, 360, 30, 30},
};

struct worker {
    const char *database;
    const struct loan *loan;
    double cuota;       /* the first call's MSP:Cuota */
    double tasa;        /* and its MSP:TASA_PERIODO */
    int disagreements;  /* later calls that gave something else */
    char failure[512];
};

/* The request into MSP:RECORD; TASA_PERIODO holds -1 before the call, as a
   host's field holds what it held. */
static void fill_loan(unsigned char *msp, const struct loan *l)
{
    memset(msp, 0, VR_MSP_SIZE);
    vr_store_text(msp, VR_MSP_EMPLEADO, VR_MSP_EMPLEADO_SIZE, l->empleado, strlen(l->empleado));
    vr_store_text(msp, VR_MSP_N_PRESTAMO, VR_MSP_N_PRESTAMO_SIZE, l->n_prestamo, strlen(l->n_prestamo));
    vr_store_text(msp, VR_MSP_CONCEPTO, VR_MSP_CONCEPTO_SIZE, l->concepto, strlen(l->concepto));
    vr_store_text(msp, VR_MSP_CALENDAR, VR_MSP_CALENDAR_SIZE, l->calendar, strlen(l->calendar));
    vr_store_date(msp, VR_MSP_F_INICIO, vrt_date_from_ymd(l->year, l->month, l->day));
    vr_store_real(msp, VR_MSP_VALOR, l->valor);
    vr_store_long(msp, VR_MSP_PLAZO, l->plazo);
    vr_store_long(msp, VR_MSP_AMORTIZACION, l->amortizacion);
    vr_store_real(msp, VR_MSP_I, l->i);
    vr_store_long(msp, VR_MSP_PER_I, l->per_i);
    vr_store_real(msp, VR_MSP_TASA_PERIODO, -1);
    /* A call that stops returns without writing MSP:Cuota: what it holds
       then is no installment, and NaN cannot pass for one. */
    vr_store_real(msp, VR_MSP_CUOTA, NAN);
}

static WORKER_RESULT work(void *arg)
{
    struct worker *w = (struct worker *)arg;
    unsigned char *msp;
    int i;
    if (dalvora_open_database(w->database) != DALVORA_OK) {
        snprintf(w->failure, sizeof w->failure, "cannot open %s: %s", w->database, dalvora_message());
        return 0;
    }
    msp = dalvora_record(DALVORA_MSP);
    if (!msp) {
        snprintf(w->failure, sizeof w->failure, "no memory for the thread's records");
        dalvora_close();
        return 0;
    }
    for (i = 0; i < CALLS; ++i) {
        double cuota, tasa;
        fill_loan(msp, w->loan);
        VELTRO();
        /* A concept the module did not find gives the defaults' answer:
           a wrong database, not an installment. */
        if (i == 0 && dalvora_concept_found() != 1) {
            const char *why = dalvora_concept_found() == 0 ? "the database holds no concept" : "cannot read the concept";
            snprintf(w->failure, sizeof w->failure, "%s %s", why, w->loan->concepto);
            break;
        }
        cuota = vr_load_real(msp, VR_MSP_CUOTA);
        tasa = vr_load_real(msp, VR_MSP_TASA_PERIODO);
        if (isnan(cuota)) {
            snprintf(w->failure, sizeof w->failure, "call %d stopped (its message is above)", i + 1);
            break;
        }
        if (i == 0) {
            w->cuota = cuota;
            w->tasa = tasa;
        } else if (cuota != w->cuota || tasa != w->tasa) {
            ++w->disagreements;
        }
    }
    dalvora_close();
    return 0;
}

/* A call that cannot be completed ends here instead of ending the process;
   the call then returns, and its worker sees that it wrote no installment. */
static void on_stop(const char *message, void *context)
{
    (void)context;
    fprintf(stderr, "stopped: %s\n", message);
}

int main(int argc, char **argv)
{
    struct worker workers[2];
    worker_thread threads[2];
    int i, status = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: %s DATABASE\n", argv[0]);
        return 2;
    }
    vrt_set_stop_handler(on_stop, NULL);

    memset(workers, 0, sizeof workers);
    for (i = 0; i < 2; ++i) {
        workers[i].database = argv[1];
        workers[i].loan = &loans[i];
        if (!start_worker(&threads[i], work, &workers[i])) {
            fprintf(stderr, "cannot start a thread\n");
            return 1;
        }
    }
    for (i = 0; i < 2; ++i) join_worker(threads[i]);

    for (i = 0; i < 2; ++i) {
        const struct worker *w = &workers[i];
        if (w->failure[0]) {
            fprintf(stderr, "thread %d: %s\n", i + 1, w->failure);
            status = 1;
            continue;
        }
        printf("thread %d, employee %s, loan %s, concept %s: MSP:Cuota %.0f, MSP:TASA_PERIODO %.8f\n", i + 1,
               w->loan->empleado, w->loan->n_prestamo, w->loan->concepto, w->cuota, w->tasa);
        if (w->disagreements) {
            fprintf(stderr, "thread %d: %d of %d calls gave another answer\n", i + 1, w->disagreements, CALLS);
            status = 1;
        }
    }
    return status;
}
