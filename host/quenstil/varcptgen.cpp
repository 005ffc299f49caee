// VARCPTGEN: a named parameter of a concept's parameter text, unless the
// calling thread has pinned its value.
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <veltro/quenstil.h>
#include <veltro/runtime.h>

#include "text_rules.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Entries end at a semicolon or a line end. Scanned by hand: the library's
// search for any of a set of characters tries each set member per character.
bool ends_entry(char c) { return c == ';' || c == '\r' || c == '\n'; }

// What a byte is to the scan, looked up in one load per byte.
enum : unsigned char { plain_byte = 0, equals_byte = 1, entry_end_byte = 2 };
constexpr std::array<unsigned char, 256> byte_roles = [] {
    std::array<unsigned char, 256> roles{};
    roles['='] = equals_byte;
    roles[';'] = roles['\r'] = roles['\n'] = entry_end_byte;
    return roles;
}();
unsigned char role(char c) { return byte_roles[static_cast<unsigned char>(c)]; }

bool only_separators(std::string_view s)
{
    for (char c : s)
        if (c != ' ' && c != '\t' && !ends_entry(c)) return false;
    return true;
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

// A thread's pin lives in its instance of this type, which the runtime
// frees at the thread's end, and at the library's unload on every thread
// still holding one (see DllMain below).
struct PinSlot {
    Pin *pin;
};

#ifndef _WIN32
// The calling thread's pin, for lookups that must not make its instance.
// The runtime's instance stays the truth; a freed one forgets itself here
// first. (Windows keeps per-thread state of its DLLs out of thread_local;
// there the instance is looked up.)
thread_local Pin *pin_of_thread = nullptr;
#endif

void free_slot(void *p)
{
    auto *slot = static_cast<PinSlot *>(p);
#ifndef _WIN32
    if (pin_of_thread == slot->pin) pin_of_thread = nullptr;
#endif
    drop(slot->pin);
    slot->pin = nullptr;
}

// Not registered: a thread gets its instance when it first pins, not when
// it starts.
const vrt_instance_type pin_slot_type = {sizeof(PinSlot), nullptr, free_slot};

Pin *current_pin()
{
#ifndef _WIN32
    return pin_of_thread;
#else
    const auto *slot = static_cast<const PinSlot *>(vrt_instance(&pin_slot_type));
    return slot ? slot->pin : nullptr;
#endif
}

// Gives the thread `pin` in place of its last, which is dropped; false (and
// nothing changed) when the thread's instance cannot be had.
bool set_pin(Pin *pin)
{
    auto *slot = static_cast<PinSlot *>(vrt_instance(&pin_slot_type));
    if (!slot) return false;
    Pin *old = slot->pin;
    slot->pin = pin;
#ifndef _WIN32
    pin_of_thread = pin;
#endif
    drop(old);
    return true;
}

}  // namespace

#ifdef _WIN32
// An unload takes back every thread's pin, so that no thread's end calls
// into the library once it is gone. When the whole process ends the other
// threads are already gone, possibly holding the heap's lock: nothing is
// freed then.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && !reserved) vrt_unregister_instance_type(&pin_slot_type);
    return TRUE;
}
#endif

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
    // Unpinning a thread that holds no pin makes nothing.
    if (!fresh && !current_pin()) return;
    if (fresh) pinned_threads.fetch_add(1, std::memory_order_relaxed);
    if (!set_pin(fresh)) drop(fresh);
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
    // One pass over the text: the module asks for three names on every
    // call, so each entry's name is compared as soon as its '=' is reached,
    // and an entry whose name is another is skipped to its end unread.
    bool found = false;
    std::string_view value;
    const char *p = rest.data();
    const char *const end = p + rest.size();
    while (p < end) {
        const char *const start = p;
        while (p < end && role(*p) == plain_byte) ++p;
        if (p == end || role(*p) != equals_byte) {
            if (p < end) ++p;  // an entry without '=' names nothing
            continue;
        }
        const std::string_view entry_name(start, static_cast<size_t>(p - start));
        const bool match = vrt::same_ignoring_case(vrt::trimmed(entry_name), wanted);
        const char *const after_eq = ++p;
        while (p < end && role(*p) != entry_end_byte) ++p;
        if (match) {
            value = vrt::trimmed(std::string_view(after_eq, static_cast<size_t>(p - after_eq)));
            found = true;
            if (!last) break;
        }
        if (p < end) ++p;
    }
    if (!found) return put(if_missing ? if_missing : "", out, cap);
    return put(value, out, cap);
}
