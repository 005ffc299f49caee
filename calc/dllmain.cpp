// The module DLL's load entry (Windows only).
//
// The loader's notifications go straight to the runtime: loading into a
// process runs the module's start-up, unloading its shut-down, and each
// thread's start and end create and free that thread's instances of the
// host's records and files. Nothing else is set up here; the calculation
// needs nothing more, and the loader lock held around this function is no
// place for more.
#include <windows.h>

#include <veltro/runtime.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH: vrt_process_start(); break;
    case DLL_THREAD_ATTACH: vrt_thread_start(); break;
    case DLL_THREAD_DETACH: vrt_thread_end(); break;
    case DLL_PROCESS_DETACH:
        // When the whole process ends (reserved not null) the other threads
        // are already gone, possibly in the middle of a call, and the system
        // takes back memory and handles itself; only an unload frees.
        if (!reserved) vrt_process_end();
        break;
    }
    return TRUE;
}
