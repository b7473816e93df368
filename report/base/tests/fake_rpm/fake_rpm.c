/* A stand-in for librpm with the entry points the report library binds: a database of
   three package headers. FAKE_RPM_CONFIG_RC and FAKE_RPM_TS_NULL steer its failures. */

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct header {
    const char* name;
    const char* version;
};

static const struct header headers[] = {{"bash", "5.1.8"}, {"openssl-libs", "3.0.7"}, {"zlib", "1.2.11"}};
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
    if (i->next >= 3) return NULL;
    return (void*)&headers[i->next++];
}

void* rpmdbFreeIterator(void* it) {
    free(it);
    return NULL;
}

#ifndef FAKE_RPM_NO_HEADER_FUNCTIONS
/* tag 1000 is the name, 1001 the version, as in librpm */
const char* headerGetString(void* h, int32_t tag) {
    const struct header* hd = h;
    return tag == 1000 ? hd->name : tag == 1001 ? hd->version : NULL;
}
#endif
