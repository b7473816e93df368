/*
 * Builds the production SOxaApi table, pointing each field at the liboxa_main export of the same
 * name, so that scan code calls the engine through the table and a test can swap in its own.
 */
#include "daemon/scan/share/oxa_api.h"

const SOxaApi& OxaLibraryApi() {
    // A function-local static is built once, on the first call, and the reference stays valid for
    // the program's life. The table is filled by position, so the entries must follow SOxaApi's
    // field order: two exports with one signature swapped would still compile.
    static const SOxaApi api = {
        OxaInitializeA,      OxaFinalize,          OxaGetVersion,       OxaGetDate,
        OxaInitThread,       OxaFiniThread,        OxaCreateEngine,     OxaDestroyEngine,
        OxaCreateOption,     OxaDestroyOption,     OxaAssignOption,     OxaSetOptionBit,
        OxaSetOptionInt,     OxaSetOptionStringA,  OxaSetEngineCallback, OxaSetEngineUserData,
        OxaScanA,            OxaCreateTraverse,    OxaDestroyTraverse,  OxaAddTraversePathA,
        OxaGetTraverseState, OxaCbGetCallbackData, OxaCbGetDetectedName, OxaCbGetDetectedCodeNum,
        OxaCbGetDetectedType, OxaCbGetCleanAttributes, OxaCbHowToClean, OxaCbGetCleanStatus,
        OxaGetDetectedNameWithCodeNum, OxaCleanMethodToString, OxaGetOptionBit, OxaGetOptionInt,
        OxaGetOptionStringA,
    };
    return api;
}
