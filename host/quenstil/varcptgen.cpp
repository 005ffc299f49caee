// VARCPTGEN: a named parameter of a concept's parameter text, unless the
// calling thread has pinned its value.
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <veltro/quenstil.h>

#include "text_rules.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {

// Entries end at a semicolon or a line end. Scanned by hand: the library's
// search for any of a set of characters tries each set member per character.
bool ends_entry(char c) { return c == ';' || c == '\r' || c == '\n'; }

bool only_separators(std::string_view s)
{
    for (char c : s)
        if (c != ' ' && c != '\t' && !ends_entry(c)) return false;
    return true;
}

size_t entry_end(std::string_view s)
{
    for (size_t i = 0; i < s.size(); ++i)
        if (ends_entry(s[i])) return i;
    return std::string_view::npos;
}

size_t put(std::string_view value, char *out, size_t cap)
{
    if (out && cap > 0) {
        size_t n = value.size() < cap - 1 ? value.size() : cap - 1;
        std::memcpy(out, value.data(), n);
        out[n] = '\0';
    }
    return value.size();
}

struct Pin {
    std::string name;  // trimmed
    std::string value;
};

// How many threads hold a pin: while none does, a lookup pays one load for
// pins and never touches the thread's storage.
std::atomic<int> pinned_threads{0};

void drop(Pin *pin)
{
    if (!pin) return;
    delete pin;
    pinned_threads.fetch_sub(1, std::memory_order_relaxed);
}

#ifdef _WIN32

// Fiber-local storage, whose callback frees a pin when its thread ends: a
// thread_local with a destructor is not safe in these DLLs (see the
// runtime's thread instances).
void WINAPI drop_at_thread_end(void *pin) { drop(static_cast<Pin *>(pin)); }

DWORD pin_index()
{
    static const DWORD index = FlsAlloc(drop_at_thread_end);
    return index;
}

Pin *current_pin()
{
    DWORD index = pin_index();
    return index == FLS_OUT_OF_INDEXES ? nullptr : static_cast<Pin *>(FlsGetValue(index));
}

bool set_pin(Pin *pin)
{
    DWORD index = pin_index();
    return index != FLS_OUT_OF_INDEXES && FlsSetValue(index, pin);
}

std::atomic<bool> pins_made{false};

}  // namespace

// An unload frees the index, and with it every thread's pin, so that no
// thread's end calls into the library once it is gone. When the whole process
// ends the other threads are already gone, possibly holding the heap's lock:
// nothing is freed then.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && !reserved && pins_made.load()) {
        DWORD index = pin_index();
        if (index != FLS_OUT_OF_INDEXES) FlsFree(index);
    }
    return TRUE;
}

namespace {

#else

// The pin is held where reading it allocates nothing; a key of the thread
// library, made once, frees it when its thread ends. (A thread_local with a
// destructor would make the C library allocate the first time a thread
// pinned, and end the process when it could not.)
thread_local Pin *pin_of_thread = nullptr;

void drop_at_thread_end(void *pin)
{
    drop(static_cast<Pin *>(pin));
    pin_of_thread = nullptr;
}

struct PinKey {
    pthread_key_t key;
    bool made;
};

const PinKey &pin_key()
{
    static const PinKey k = [] {
        PinKey made{};
        made.made = pthread_key_create(&made.key, drop_at_thread_end) == 0;
        return made;
    }();
    return k;
}

Pin *current_pin() { return pin_of_thread; }

// False when the thread library has no room for the pin: it is not set.
bool set_pin(Pin *pin)
{
    const PinKey &k = pin_key();
    if (!k.made || pthread_setspecific(k.key, pin) != 0) return false;
    pin_of_thread = pin;
    return true;
}

#endif

}  // namespace

extern "C" void quenstil_pin_parameter(const char *name, const char *value)
{
    Pin *fresh = nullptr;
    if (name && value) {
        try {
            fresh = new Pin{std::string(vrt::trimmed(name)), value};
        } catch (const std::bad_alloc &) {
            fresh = nullptr;
        }
    }
#ifdef _WIN32
    pins_made = true;
#endif
    Pin *old = current_pin();
    if (fresh) pinned_threads.fetch_add(1, std::memory_order_relaxed);
    if (!set_pin(fresh)) {
        drop(fresh);
        return;
    }
    drop(old);
}

extern "C" size_t VARCPTGEN(const char *name, const char *if_missing, const char *if_blank, const char *text,
                            unsigned char last, char *out, size_t cap)
{
    std::string_view wanted = vrt::trimmed(name ? name : "");
    if (pinned_threads.load(std::memory_order_relaxed) != 0) {
        const Pin *pin = current_pin();
        if (pin && vrt::same_ignoring_case(pin->name, wanted)) return put(pin->value, out, cap);
    }
    std::string_view rest = text ? text : "";
    if (only_separators(rest)) return put(if_blank ? if_blank : "", out, cap);
    bool found = false;
    std::string_view value;
    while (!rest.empty()) {
        size_t end = entry_end(rest);
        std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        size_t eq = entry.find('=');
        if (eq == std::string_view::npos || !vrt::same_ignoring_case(vrt::trimmed(entry.substr(0, eq)), wanted)) continue;
        value = vrt::trimmed(entry.substr(eq + 1));
        found = true;
        if (!last) break;
    }
    if (!found) return put(if_missing ? if_missing : "", out, cap);
    return put(value, out, cap);
}
