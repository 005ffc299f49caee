/*
 * veltro/records.h - the byte layout of the host's record buffers.
 *
 * A record is a plain byte buffer. Fields sit at fixed offsets with no
 * alignment and no padding; numbers are little-endian whatever the machine:
 *
 *   REAL  8 bytes, IEEE 754 binary64
 *   LONG  4 bytes, two's complement signed 32-bit integer
 *   DATE  4 bytes, a LONG day number: day 1 is 1 January of year 1 of the
 *         proleptic Gregorian calendar, so 1 March 2024 is day 738946.
 *         All four bytes zero (day 0) means "no date".
 *   text  a fixed number of bytes holding the characters followed by a zero
 *         byte; a text that fills its whole field has no terminator, and
 *         readers stop at the field's end.
 *
 * MSP:RECORD, the loan request (863 bytes). The bytes not listed belong to
 * the host and are neither read nor written by the module.
 *
 *   offset size  field             type  use by the module
 *        0   21  EMPLEADO          text  read: employee, at most 20 characters
 *       21   52  N_PRESTAMO        text  read: loan number, at most 51
 *       73    5  CONCEPTO          text  read: concept code, at most 4
 *       78    4  F_Inicio          DATE  read: start of the loan
 *       82    8  Valor             REAL  read: loan amount
 *       90    8  Monto_Base        REAL  read
 *       98    8  Monto_Deduc       REAL  read
 *      106    4  PLAZO             LONG  read: term in days
 *      110    4  AMORTIZACION      LONG  read: days of one amortization period
 *      129    8  I                 REAL  read: yearly rate in percent
 *      145    4  PER_I             LONG  read: days of one interest period
 *      149    4  PER_GR_K          LONG  read: capital grace in days
 *      167    8  Cuota             REAL  written: the installment
 *      185   16  CALENDAR          text  read: "J" for actual days, at most 15
 *      855    8  TASA_PERIODO      REAL  written for interest type "E"
 *
 * CMP:RECORD, the concept master (4142 bytes).
 *
 *        0    5  CONCEPTO          text  the key field of CMP:CMPLLAVE
 *       46 4096  CPTO_I            text  parameter text, at most 4096 bytes;
 *                                        a longer text in the database fails
 *                                        the keyed get, never cut to fit
 *
 * LIB:RECORD, one scheduled payment (150 bytes). Filled from the columns of
 * the same names; bytes 21-42, 47-63 and 72-81 are reserved and stay zero.
 *
 *        0   21  EMPLEADO          text
 *       43    4  Fecha             DATE
 *       64    8  Valor             REAL
 *       82   16  Marca             text  at most 15
 *       98   52  N_PRESTAMO        text
 *
 * RRU:RECORD, one trace line (1500 bytes): Linea, 1500 characters,
 * blank-filled, no terminator.
 *
 * Example: a host writes MSP:PLAZO = 365 as the bytes 6D 01 00 00 at
 * offsets 106 to 109.
 */
#ifndef VELTRO_RECORDS_H
#define VELTRO_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VR_MSP_SIZE = 863,
    VR_MSP_EMPLEADO = 0,        VR_MSP_EMPLEADO_SIZE = 21,
    VR_MSP_N_PRESTAMO = 21,     VR_MSP_N_PRESTAMO_SIZE = 52,
    VR_MSP_CONCEPTO = 73,       VR_MSP_CONCEPTO_SIZE = 5,
    VR_MSP_F_INICIO = 78,
    VR_MSP_VALOR = 82,
    VR_MSP_MONTO_BASE = 90,
    VR_MSP_MONTO_DEDUC = 98,
    VR_MSP_PLAZO = 106,
    VR_MSP_AMORTIZACION = 110,
    VR_MSP_I = 129,
    VR_MSP_PER_I = 145,
    VR_MSP_PER_GR_K = 149,
    VR_MSP_CUOTA = 167,
    VR_MSP_CALENDAR = 185,      VR_MSP_CALENDAR_SIZE = 16,
    VR_MSP_TASA_PERIODO = 855,

    VR_CMP_SIZE = 4142,
    VR_CMP_CONCEPTO = 0,        VR_CMP_CONCEPTO_SIZE = 5,
    VR_CMP_CPTO_I = 46,         VR_CMP_CPTO_I_SIZE = 4096,

    VR_LIB_SIZE = 150,
    VR_LIB_EMPLEADO = 0,        VR_LIB_EMPLEADO_SIZE = 21,
    VR_LIB_FECHA = 43,
    VR_LIB_VALOR = 64,
    VR_LIB_MARCA = 82,          VR_LIB_MARCA_SIZE = 16,
    VR_LIB_N_PRESTAMO = 98,     VR_LIB_N_PRESTAMO_SIZE = 52,

    VR_RRU_SIZE = 1500,
    VR_RRU_LINEA = 0,           VR_RRU_LINEA_SIZE = 1500
};

/* Sizes of the number and date fields, for hosts that write them byte by
   byte. */
enum { VR_REAL_SIZE = 8, VR_LONG_SIZE = 4, VR_DATE_SIZE = 4 };

/* Field access that is safe at any offset and on any byte order. */

static inline int32_t vr_load_long(const unsigned char *rec, size_t off)
{
    const unsigned char *p = rec + off;
    uint32_t u = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
    int32_t v;
    memcpy(&v, &u, sizeof v);
    return v;
}

static inline void vr_store_long(unsigned char *rec, size_t off, int32_t v)
{
    uint32_t u;
    memcpy(&u, &v, sizeof u);
    rec[off] = (unsigned char)u;
    rec[off + 1] = (unsigned char)(u >> 8);
    rec[off + 2] = (unsigned char)(u >> 16);
    rec[off + 3] = (unsigned char)(u >> 24);
}

static inline double vr_load_real(const unsigned char *rec, size_t off)
{
    uint64_t u = 0;
    double v;
    int i;
    for (i = 7; i >= 0; --i)
        u = u << 8 | rec[off + (size_t)i];
    memcpy(&v, &u, sizeof v);
    return v;
}

static inline void vr_store_real(unsigned char *rec, size_t off, double v)
{
    uint64_t u;
    int i;
    memcpy(&u, &v, sizeof u);
    for (i = 0; i < 8; ++i)
        rec[off + (size_t)i] = (unsigned char)(u >> (8 * i));
}

/* A DATE is stored as its LONG day number (0: no date). */
static inline int32_t vr_load_date(const unsigned char *rec, size_t off) { return vr_load_long(rec, off); }
static inline void vr_store_date(unsigned char *rec, size_t off, int32_t day) { vr_store_long(rec, off, day); }

/* Length of a text field's value: up to its zero byte or the field's end. */
static inline size_t vr_text_length(const unsigned char *rec, size_t off, size_t size)
{
    const void *z = memchr(rec + off, 0, size);
    return z ? (size_t)((const unsigned char *)z - (rec + off)) : size;
}

/* Stores a text into a field, zero-filling the rest. Returns 0 when the text
   needs more than size - 1 bytes; the field is then left unchanged. */
static inline int vr_store_text(unsigned char *rec, size_t off, size_t size, const char *text, size_t len)
{
    if (len >= size)
        return 0;
    memset(rec + off, 0, size);
    if (len)
        memcpy(rec + off, text, len);
    return 1;
}

#ifdef __cplusplus
}
#endif

#endif
