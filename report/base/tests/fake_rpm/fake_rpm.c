/* A stand-in for librpm with the entry points the report library binds: a database of
   three package headers, and a fourth, a gpg-pubkey entry, when FAKE_RPM_PUBKEY is set.
   FAKE_RPM_CONFIG_RC and FAKE_RPM_TS_NULL steer its failures. */

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct header {
    const char* name;
    const char* version;
    const char* release;
    const char* arch;
};

/* openssl-libs has no architecture tag, zlib an empty release */
static const struct header headers[] = {{"bash", "5.1.8", "4.el9", "x86_64"},
                                        {"openssl-libs", "3.0.7", "16.el9", NULL},
                                        {"zlib", "1.2.11", "", "x86_64"},
                                        {"gpg-pubkey", "fd431d51", "4ae0493b", "(none)"}};
static int ts_token;

struct iterator {
    int next;
};

int rpmReadConfigFiles(const char* file, const char* target) {
    (void)file;
    (void)target;
    const char* rc = getenv("FAKE_RPM_CONFIG_RC");
    return rc == NULL ? 0 : atoi(rc);
}

void* rpmtsCreate(void) { return getenv("FAKE_RPM_TS_NULL") != NULL ? NULL : &ts_token; }

void* rpmtsFree(void* ts) {
    (void)ts;
    return NULL;
}

void* rpmtsInitIterator(void* ts, int tag, const void* key, size_t length) {
    (void)key;
    (void)length;
    if (ts != &ts_token || tag != 0) return NULL;
    struct iterator* it = calloc(1, sizeof(*it));
    return it;
}

void* rpmdbNextIterator(void* it) {
    struct iterator* i = it;
    if (i->next >= (getenv("FAKE_RPM_PUBKEY") != NULL ? 4 : 3)) return NULL;
    return (void*)&headers[i->next++];
}

void* rpmdbFreeIterator(void* it) {
    free(it);
    return NULL;
}

#ifndef FAKE_RPM_NO_HEADER_FUNCTIONS
/* tags as in librpm: 1000 name, 1001 version, 1002 release, 1022 architecture */
const char* headerGetString(void* h, int32_t tag) {
    const struct header* hd = h;
    switch (tag) {
        case 1000: return hd->name;
        case 1001: return hd->version;
        case 1002: return hd->release;
        case 1022: return hd->arch;
        default: return NULL;
    }
}
#endif
