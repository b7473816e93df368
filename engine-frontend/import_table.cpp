/*
 * Defines the slot array, the import table that points each entry at its slot, and the initialised
 * flag.
 */
#include "engine-frontend/frontend.h"

namespace oxa {

OxaImportFn g_slots[OXA_IMPORT_COUNT] = {};

// Entry N's slot pointer is &g_slots[N].
const STImportEntry g_importTable[OXA_IMPORT_COUNT + 1] = {
#define OXA_IMPORT_ENTRY_(index, id, name, optional, params) {id, &g_slots[index], optional, "Oxa_" #name},
    OXA_IMPORT_TABLE(OXA_IMPORT_ENTRY_)
#undef OXA_IMPORT_ENTRY_
    {0, nullptr, 0, nullptr},
};

std::atomic<int> g_initialised{0};

}  // namespace oxa
