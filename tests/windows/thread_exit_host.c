/*
 * The smallest host that once kept the process from ending: worker threads
 * take their records and end, the module is never loaded, and the main
 * thread then returns from main. Run with "1"; "4" takes a bare runtime
 * instance instead of the records, "2" has the main thread take them too.
 */
#include <stdio.h>
#include <stdlib.h>

#include <windows.h>

#include <veltro/dalvora.h>
#include <veltro/runtime.h>

static const vrt_instance_type bare = {16, NULL, NULL};
static int mode;

static void take(void)
{
    if (mode & 4)
        vrt_instance(&bare);
    else
        dalvora_record(DALVORA_MSP);
}

static DWORD WINAPI work(LPVOID arg)
{
    (void)arg;
    take();
    return 0;
}

int main(int argc, char **argv)
{
    int i;
    mode = argc > 1 ? atoi(argv[1]) : 1;
    for (i = 0; i < 3; ++i) {
        HANDLE t = CreateThread(NULL, 0, work, NULL, 0, NULL);
        if (!t) return 1;
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    if (mode & 2) take();
    printf("ended\n");
    return 0;
}
