#include "thread_files.h"

#include <cstring>
#include <new>

#include <veltro/runtime.h>

namespace dalvora {

ThreadFiles::ThreadFiles()
{
    std::memset(msp, 0, sizeof msp);
    std::memset(cmp, 0, sizeof cmp);
    std::memset(lib, 0, sizeof lib);
    std::memset(rru, ' ', sizeof rru);
    message.say(out_of_memory_for_records);
}

namespace {

#ifndef _WIN32
// The calling thread's instances, once found: every file operation of a call
// asks for them, several times. The runtime's own lookup stays the truth; an
// instance freed by the runtime forgets itself here first. (Windows keeps
// per-thread state of its DLLs out of thread_local; there it is looked up.)
thread_local ThreadFiles *mine __attribute__((tls_model("initial-exec"))) = nullptr;
#endif

void init(void *p) { new (p) ThreadFiles(); }
void fini(void *p)
{
#ifndef _WIN32
    if (mine == p) mine = nullptr;
#endif
    static_cast<ThreadFiles *>(p)->~ThreadFiles();
}

const vrt_instance_type thread_files_type = {sizeof(ThreadFiles), init, fini};

// Known to the runtime from load time on, so that a thread's start creates
// its instances at once.
const bool registered = (vrt_register_instance_type(&thread_files_type), true);

}  // namespace

void forget_thread_files() { vrt_unregister_instance_type(&thread_files_type); }

ThreadFiles *thread_files()
{
    (void)registered;
#ifndef _WIN32
    if (mine) return mine;
    mine = static_cast<ThreadFiles *>(vrt_instance(&thread_files_type));
    return mine;
#else
    return static_cast<ThreadFiles *>(vrt_instance(&thread_files_type));
#endif
}

}  // namespace dalvora
