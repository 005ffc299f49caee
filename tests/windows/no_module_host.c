/*
 * A Windows host that uses the host data library and the runtime but never
 * loads the module: its threads take their records and end, and then the
 * process must end too, with every ended thread's instances freed.
 */
#include <stdio.h>

#include <windows.h>

#include <veltro/dalvora.h>
#include <veltro/runtime.h>

enum { THREADS = 3 };

static LONG freed;
static void count_fini(void *p)
{
    (void)p;
    InterlockedIncrement(&freed);
}
static const vrt_instance_type counted = {sizeof(int), NULL, count_fini};

static DWORD WINAPI take_records(LPVOID arg)
{
    (void)arg;
    return dalvora_record(DALVORA_MSP) ? 0 : 1;
}

static DWORD WINAPI take_an_instance(LPVOID arg)
{
    (void)arg;
    return vrt_instance(&counted) ? 0 : 1;
}

/* Runs a thread to its end; says whether it did its work. */
static int run_thread(LPTHREAD_START_ROUTINE fn)
{
    DWORD code = 1;
    HANDLE t = CreateThread(NULL, 0, fn, NULL, 0, NULL);
    if (!t) return 0;
    WaitForSingleObject(t, INFINITE);
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    return code == 0;
}

int main(void)
{
    int k, failures = 0;
    for (k = 0; k < THREADS; ++k)
        if (!run_thread(take_records)) {
            printf("FAIL thread %d had no records\n", k + 1);
            ++failures;
        }
    for (k = 0; k < THREADS; ++k)
        if (!run_thread(take_an_instance)) {
            printf("FAIL thread %d had no instance\n", k + 1);
            ++failures;
        }
    if (freed != THREADS) {
        printf("FAIL %ld of %d ended threads had their instances freed\n", freed, THREADS);
        ++failures;
    }
    printf("%s\n", failures ? "FAILED" : "all passed");
    return failures;
}
