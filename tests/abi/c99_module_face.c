/* The module's face of the data library compiles alone, as strict C99: it
   needs neither the host's face nor anything the including file brought. */
#include <veltro/dalvora_module.h>

void veltro_c99_module_face_use(void);
void veltro_c99_module_face_use(void)
{
    dalvora_file *cmp = dalvora_file_instance(DALVORA_FILE_CMP);
    if (dalvora_record(DALVORA_CMP)) dalvora_get(cmp, dalvora_key_instance(DALVORA_KEY_CMPLLAVE));
    if (!dalvora_call_observer()) (void)dalvora_error();
    dalvora_append_first(dalvora_file_instance(DALVORA_FILE_RRU), sizeof(size_t));
}
