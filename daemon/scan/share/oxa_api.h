#pragma once
// The engine calls that the scan code makes, as one table of function
// pointers. Production code uses the exports of liboxa_main
// (OxaLibraryApi); tests hand in a table of their own to play the engine.

#include "engine-frontend/include/oxa.h"

struct SOxaApi {
    decltype(&OxaInitializeA) InitializeA;
    decltype(&OxaFinalize) Finalize;
    decltype(&OxaGetVersion) GetVersion;
    decltype(&OxaGetDate) GetDate;
    decltype(&OxaInitThread) InitThread;
    decltype(&OxaFiniThread) FiniThread;
    decltype(&OxaCreateEngine) CreateEngine;
    decltype(&OxaDestroyEngine) DestroyEngine;
    decltype(&OxaCreateOption) CreateOption;
    decltype(&OxaDestroyOption) DestroyOption;
    decltype(&OxaAssignOption) AssignOption;
    decltype(&OxaSetOptionBit) SetOptionBit;
    decltype(&OxaSetOptionInt) SetOptionInt;
    decltype(&OxaSetOptionStringA) SetOptionStringA;
    decltype(&OxaSetEngineCallback) SetEngineCallback;
    decltype(&OxaSetEngineUserData) SetEngineUserData;
    decltype(&OxaScanA) ScanA;
    decltype(&OxaCreateTraverse) CreateTraverse;
    decltype(&OxaDestroyTraverse) DestroyTraverse;
    decltype(&OxaAddTraversePathA) AddTraversePathA;
    decltype(&OxaGetTraverseState) GetTraverseState;
    decltype(&OxaCbGetCallbackData) CbGetCallbackData;
    decltype(&OxaCbGetDetectedName) CbGetDetectedName;
    decltype(&OxaCbGetDetectedCodeNum) CbGetDetectedCodeNum;
    decltype(&OxaCbGetDetectedType) CbGetDetectedType;
    decltype(&OxaCbGetCleanAttributes) CbGetCleanAttributes;
    decltype(&OxaCbHowToClean) CbHowToClean;
    decltype(&OxaCbGetCleanStatus) CbGetCleanStatus;
    decltype(&OxaGetDetectedNameWithCodeNum) GetDetectedNameWithCodeNum;
    decltype(&OxaCleanMethodToString) CleanMethodToString;
    decltype(&OxaGetOptionBit) GetOptionBit;
    decltype(&OxaGetOptionInt) GetOptionInt;
    decltype(&OxaGetOptionStringA) GetOptionStringA;
};

// The table of liboxa_main's exports.
const SOxaApi& OxaLibraryApi();
