/*
 * veltro/export.h - symbol visibility for the four libraries.
 *
 * Each library defines VELTRO_BUILDING_<NAME> while it is compiled, which
 * turns its own declarations into exports; for everybody else they are
 * imports. Everything not marked is hidden, and a library exports exactly
 * the functions the veltro/ headers declare with its macro.
 *
 * Names. Every name the veltro/ headers give starts with the prefix of
 * what it belongs to:
 *
 *   vr_, VR_              the record layouts (records.h)
 *   vrt_, VRT_            the runtime, libveltrort (runtime.h)
 *   dalvora_, DALVORA_    the data library, libdalvora (dalvora.h: its host's
 *                         face dalvora_host.h, its module's dalvora_module.h)
 *   quenstil_, QUENSTIL_  the utility library, libquenstil (quenstil.h)
 *   VELTRO_               this header's own and the module's (veltro.h)
 *
 * So a library's functions start with the stem of its macro (VRT_API:
 * vrt_), but for the routines the platform calls by name and spells in
 * capitals: VELTRO (libveltro), VARCPTGEN and FNSQLFMT (libquenstil). The
 * export test holds each library to its macro's list and to this rule.
 */
#ifndef VELTRO_EXPORT_H
#define VELTRO_EXPORT_H

#if defined(_WIN32)
#define VELTRO_EXPORT_ __declspec(dllexport)
#define VELTRO_IMPORT_ __declspec(dllimport)
#else
#define VELTRO_EXPORT_ __attribute__((visibility("default")))
#define VELTRO_IMPORT_
#endif

#ifdef VELTRO_BUILDING_RUNTIME
#define VRT_API VELTRO_EXPORT_
#else
#define VRT_API VELTRO_IMPORT_
#endif

#ifdef VELTRO_BUILDING_DALVORA
#define DALVORA_API VELTRO_EXPORT_
#else
#define DALVORA_API VELTRO_IMPORT_
#endif

#ifdef VELTRO_BUILDING_QUENSTIL
#define QUENSTIL_API VELTRO_EXPORT_
#else
#define QUENSTIL_API VELTRO_IMPORT_
#endif

#ifdef VELTRO_BUILDING_MODULE
#define VELTRO_API VELTRO_EXPORT_
#else
#define VELTRO_API VELTRO_IMPORT_
#endif

#endif
