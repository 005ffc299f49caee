/*
 * veltro/quenstil.h - the host utility library: parameter lookup and SQL
 * literals.
 *
 * Two faces, in two halves below: what the module calls (VARCPTGEN and
 * FNSQLFMT, by the names the platform gives them), and what a host calls
 * to steer those lookups on its threads (quenstil_pin_parameter).
 *
 * VARCPTGEN and FNSQLFMT write a zero-terminated result into out (capacity
 * cap, at least 1) and return the length the whole result needs, without its
 * zero; a return value of cap or more means the result was cut to cap - 1
 * bytes.
 */
#ifndef VELTRO_QUENSTIL_H
#define VELTRO_QUENSTIL_H

#include <stddef.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- What the module calls ---- */

/*
 * Looks up a named parameter in a parameter text.
 *
 * The text holds entries NAME=VALUE separated by ';' or line ends, e.g.
 * "MSP:Debug=1;MSP:TipInt=E". Names compare without regard to case or
 * surrounding blanks; the value is what follows the first '=', with
 * surrounding blanks removed. Entries without '=' are ignored.
 *
 *   name        the parameter sought
 *   if_missing  returned when the text has no entry of that name
 *   if_blank    returned instead when the text is blank altogether (empty or
 *               only blanks and separators), as for a concept not found
 *
 * An entry that is there with an empty value gives the empty text.
 *   text        the parameter text
 *   last        0: the first entry of that name counts; otherwise the last
 *               one does, so that a later entry overrides an earlier one
 */
QUENSTIL_API size_t VARCPTGEN(const char *name, const char *if_missing, const char *if_blank,
                              const char *text, unsigned char last, char *out, size_t cap);

/* The text as one complete single-quoted SQL literal, every inner quote
   doubled: O'Brien gives 'O''Brien'. The value can only ever be compared with,
   never change, the statement it is placed in. */
QUENSTIL_API size_t FNSQLFMT(const char *value, char *out, size_t cap);

/* ---- What a host calls ---- */

/* Pins the value of a named parameter for the calling thread's lookups: until it is unpinned (value NULL),
   VARCPTGEN returns `value` for that name whatever the parameter text holds. One pin per thread.

   A new pin replaces the thread's last; the name is trimmed and compared as VARCPTGEN compares names, and both
   texts are copied. A NULL name unpins as well; a pin that cannot be had (no memory) leaves the thread unpinned.
   The pin ends with the thread.

     quenstil_pin_parameter("MSP:Debug", "1");    every call on this thread is traced
     quenstil_pin_parameter("MSP:Debug", NULL);   the concepts decide again */
QUENSTIL_API void quenstil_pin_parameter(const char *name, const char *value);

#ifdef __cplusplus
}
#endif

#endif
