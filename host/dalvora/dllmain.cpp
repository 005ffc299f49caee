// The data library DLL's load entry (Windows only).
//
// An unload takes back every thread's records and files, which the runtime
// would otherwise free at each thread's end by calling into this DLL after it
// is gone. When the whole process ends (reserved not null) the other threads
// are gone already, possibly in the middle of a call: nothing is freed then.
#include <windows.h>

#include "thread_files.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && !reserved) dalvora::forget_thread_files();
    return TRUE;
}
