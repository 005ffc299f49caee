/*
 * A Windows host that uses the host data library and the runtime but never
 * loads the module: its threads take their records and end, and then the
 * process must end too.
 *
 *   veltro_no_module_host records     threads take their records
 *   veltro_no_module_host instances   threads take an instance of a kind
 *                                     whose every freeing is counted
 */
#include <stdio.h>
#include <string.h>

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

int main(int argc, char **argv)
{
    int k, failures = 0;
    int instances = argc > 1 && !strcmp(argv[1], "instances");
    for (k = 0; k < THREADS; ++k)
        if (!run_thread(instances ? take_an_instance : take_records)) {
            printf("FAIL thread %d had nothing\n", k + 1);
            ++failures;
        }
    if (instances && freed != THREADS) {
        printf("FAIL %ld of %d ended threads had their instances freed\n", freed, THREADS);
        ++failures;
    }
    printf("%s\n", failures ? "FAILED" : "all passed");
    return failures;
}
