/*
 * Reads each DLL's version resource as Windows reads it, through
 * GetFileVersionInfo, and checks that it carries the project's version: the
 * fixed file and product versions (major, minor, patch, 0), a DLL's file
 * type, and the texts FileVersion, ProductVersion and OriginalFilename (the
 * DLL's own name).
 *
 *   veltro_version_host VERSION DLL...     e.g. 1.0.0 veltro.dll dalvora.dll
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

/* Takes an expected version and a list of DLL paths and puts each DLL through the same check in
   turn. The check loads the whole version block into one heap buffer, compares the binary version
   numbers first and the text entries after them, and frees the buffer last, because the texts it
   looks up lie inside that buffer. Mismatches are printed and counted in one shared counter, so a
   bad DLL does not stop the ones after it, and that counter decides the exit status. */
static int failures;

static void fail(const char *dll, const char *what, const char *got, const char *wanted)
{
    printf("FAIL: %s: %s is \"%s\", not \"%s\"\n", dll, what, got, wanted);
    ++failures;
}

/* The result points into info, so it must not be freed or used once info is gone. A missing entry
   gives "(none)", which then fails the comparison like a wrong text. */
static const char *text(void *info, const char *name)
{
    char key[128];
    char *value = NULL;
    UINT size = 0;
    /* U.S. English, Unicode: the block cmake/version.rc.in writes. */
    snprintf(key, sizeof key, "\\StringFileInfo\\040904b0\\%s", name);
    if (!VerQueryValueA(info, key, (void **)&value, &size) || !value) return "(none)";
    return value;
}

static void check_text(const char *dll, void *info, const char *name, const char *wanted)
{
    const char *got = text(info, name);
    if (strcmp(got, wanted) != 0) fail(dll, name, got, wanted);
}

static void check_pair(const char *dll, const char *what, DWORD ms, DWORD ls, const char *wanted)
{
    char got[64];
    snprintf(got, sizeof got, "%lu.%lu.%lu.%lu", (unsigned long)HIWORD(ms), (unsigned long)LOWORD(ms),
             (unsigned long)HIWORD(ls), (unsigned long)LOWORD(ls));
    if (strcmp(got, wanted) != 0) fail(dll, what, got, wanted);
}

static void check_dll(const char *dll, const char *version)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(dll, &ignored);
    if (size == 0) {
        printf("FAIL: %s: no version resource (error %lu)\n", dll, (unsigned long)GetLastError());
        ++failures;
        return;
    }
    void *info = malloc(size);
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT fixed_size = 0;
    /* The order counts: the block is looked up only after the buffer is filled, and fixed is read
       only once its size is known to suffice. */
    if (!info || !GetFileVersionInfoA(dll, 0, size, info) ||
        !VerQueryValueA(info, "\\", (void **)&fixed, &fixed_size) || fixed_size < sizeof *fixed ||
        fixed->dwSignature != 0xFEEF04BD) {
        printf("FAIL: %s: the version resource cannot be read\n", dll);
        ++failures;
        free(info);
        return;
    }
    char four[64];
    snprintf(four, sizeof four, "%s.0", version);
    check_pair(dll, "the file version", fixed->dwFileVersionMS, fixed->dwFileVersionLS, four);
    check_pair(dll, "the product version", fixed->dwProductVersionMS, fixed->dwProductVersionLS, four);
    if (fixed->dwFileType != VFT_DLL) fail(dll, "the file type", "not a DLL", "a DLL");
    check_text(dll, info, "FileVersion", version);
    check_text(dll, info, "ProductVersion", version);
    /* Takes what follows the last backslash, or else the last slash: "build/veltro.dll" gives
       "veltro.dll". */
    const char *base = strrchr(dll, '\\') ? strrchr(dll, '\\') + 1 : strrchr(dll, '/') ? strrchr(dll, '/') + 1 : dll;
    check_text(dll, info, "OriginalFilename", base);
    printf("%s: %s, %s\n", dll, text(info, "FileDescription"), text(info, "LegalCopyright"));
    free(info);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s VERSION DLL...\n", argv[0]);
        return 2;
    }
    for (int i = 2; i < argc; ++i) check_dll(argv[i], argv[1]);
    if (failures == 0) printf("all passed\n");
    return failures ? 1 : 0;
}
