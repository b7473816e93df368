#pragma once
/* Binary interface of the product-inventory library "libtvnprod.so", as the
 * daemon's client drives it. The library exports two C functions:
 * tvnprod_helper() hands out an interface object and tvnprod_free() releases
 * it. The object starts with a pointer to a table of functions; every entry
 * takes the object first and returns 0 for success or the library's own
 * error code. The slot positions are fixed: unused slots stay in the table. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tvnprod_helper tvnprod_helper_t;
typedef void* tvnprod_options_t;

/* Option ids of the options handle. */
#define TVNPROD_OPTION_PRODUCT_CODE 1
#define TVNPROD_OPTION_PRODUCT_NAME 2

/* Product filter of the list entries meaning "every product". */
#define TVNPROD_ALL_PRODUCTS (-1)

typedef int (*tvnprod_unused_fn)(tvnprod_helper_t* self);

struct tvnprod_helper_vtbl {
    /* 0 */ int (*create_options)(tvnprod_helper_t* self, tvnprod_options_t* pOptions);
    /* 1 */ int (*set_option_text)(tvnprod_helper_t* self, tvnprod_options_t hOptions, int nId, const char* szValue);
    /* 2 */ int (*set_option_int)(tvnprod_helper_t* self, tvnprod_options_t hOptions, int nId, int nValue);
    /* 3 */ int (*open_token)(tvnprod_helper_t* self, tvnprod_options_t hOptions, int* pToken);
    /* 4 */ int (*release_options)(tvnprod_helper_t* self, tvnprod_options_t hOptions);
    /* 5 */ tvnprod_unused_fn unused5;
    /* 6 */ tvnprod_unused_fn unused6;
    /* 7: product list as JSON; a null buffer asks for the size (terminator included). */
    int (*list_products)(tvnprod_helper_t* self, int nToken, int nFilter, char* pBuffer, uint64_t* pSize);
    /* 8 */ int (*register_product)(tvnprod_helper_t* self, int nToken, int nCode, const char* szName,
                                     const char* szVersion, const char* szInstallPath, const char* szExtra1,
                                     const char* szExtra2, const char* szExtra3, int nFlags);
    /* 9 */ int (*unregister_product)(tvnprod_helper_t* self, int nToken, int nCode);
    /* 10 */ tvnprod_unused_fn unused10;
    /* 11 */ int (*set_product_flags)(tvnprod_helper_t* self, int nToken, int nCode, uint64_t nFlags);
    /* 12 */ tvnprod_unused_fn unused12;
    /* 13 */ tvnprod_unused_fn unused13;
    /* 14 */ tvnprod_unused_fn unused14;
    /* 15 */ tvnprod_unused_fn unused15;
    /* 16 */ int (*add_program_file)(tvnprod_helper_t* self, int nToken, int nCode, const char* szPath);
    /* 17 */ tvnprod_unused_fn unused17;
    /* 18 */ tvnprod_unused_fn unused18;
    /* 19: process list ("list_processes") as JSON, same size protocol as entry 7. */
    int (*list_processes)(tvnprod_helper_t* self, int nToken, int nFilter, char* pBuffer, uint64_t* pSize);
    /* 20 */ int (*set_product_state)(tvnprod_helper_t* self, int nToken, int nCode, uint32_t nState, uint64_t nTime);
};

struct tvnprod_helper {
    const struct tvnprod_helper_vtbl* vtbl;
};

typedef tvnprod_helper_t* (*tvnprod_helper_entry_fn)(void);
typedef void (*tvnprod_free_entry_fn)(tvnprod_helper_t* pHelper);

#define TVNPROD_HELPER_SYMBOL "tvnprod_helper"
#define TVNPROD_FREE_SYMBOL "tvnprod_free"

#ifdef __cplusplus
}

#include <cstddef>
static_assert(offsetof(tvnprod_helper_vtbl, list_products) == 7 * sizeof(void*));
static_assert(offsetof(tvnprod_helper_vtbl, register_product) == 8 * sizeof(void*));
static_assert(offsetof(tvnprod_helper_vtbl, set_product_flags) == 11 * sizeof(void*));
static_assert(offsetof(tvnprod_helper_vtbl, add_program_file) == 16 * sizeof(void*));
static_assert(offsetof(tvnprod_helper_vtbl, list_processes) == 19 * sizeof(void*));
static_assert(offsetof(tvnprod_helper_vtbl, set_product_state) == 20 * sizeof(void*));
#endif
