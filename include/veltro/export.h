/*
 * veltro/export.h - symbol visibility for the four libraries.
 *
 * Each library defines VELTRO_BUILDING_<NAME> while it is compiled, which
 * turns its own declarations into exports; for everybody else they are
 * imports. Everything not marked is hidden.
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
