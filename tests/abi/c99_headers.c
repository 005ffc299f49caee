/* The public headers compile as strict C99, all together, warning-free; the
   host's face of the data library first, so that it is seen to need nothing
   before it. */
#include <veltro/dalvora_host.h>

#include <veltro/dalvora.h>
#include <veltro/export.h>
#include <veltro/quenstil.h>
#include <veltro/records.h>
#include <veltro/runtime.h>
#include <veltro/veltro.h>

/* Reaches every declaration a host uses, so that a broken one fails here. */
void veltro_c99_headers_use(void);
void veltro_c99_headers_use(void)
{
    unsigned char *msp = dalvora_record(DALVORA_MSP);
    char out[8];
    if (dalvora_open_database("x") != DALVORA_OK || dalvora_open_trace(NULL) != DALVORA_OK) (void)dalvora_message();
    if (dalvora_database_file("file:x") == NULL) (void)dalvora_shown_target("x");
    vrt_set_stop_handler(NULL, NULL);
    if (msp) vr_store_real(msp, VR_MSP_VALOR, vr_load_real(msp, VR_MSP_CUOTA));
    (void)VARCPTGEN("a", "", "", "", 0, out, sizeof out);
    (void)FNSQLFMT("a", out, sizeof out);
    quenstil_pin_parameter("a", NULL);
    dalvora_begin_batch();
    dalvora_end_batch();
    dalvora_set_call_observer(NULL);
    dalvora_hold_trace();
    dalvora_capture_trace(1);
    if (dalvora_release_trace() || dalvora_drop_trace() || dalvora_trace_held_bytes() || dalvora_trace_records())
        (void)dalvora_captured_trace(NULL);
    VELTRO();
    dalvora_close();
}
