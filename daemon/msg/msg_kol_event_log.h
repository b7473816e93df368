#pragma once

#include <string>
#include <string_view>

#include "daemon/core/imsg.h"

class CMsgKolEventLog : public IMsg {
public:
    int Run(_packet* pReq, _packet* pRep) override;
};

// The catalogue text of an event code in a language (its first five
// characters "en_us" or "zh_cn", any other the third catalogue); null for a
// code the catalogue lacks.
const char* KolEventText(std::string_view strCode, std::string_view strLanguage);

// The message of an event row: the catalogue text with its "%s" marks replaced
// by the '|'-separated pieces of szArgs in order (empty pieces dropped; a mark
// without a piece becomes empty; more than ten pieces give an empty message),
// cut to 1023 bytes without splitting a UTF-8 character.
std::string KolEventMessage(const char* szCatalogueText, const char* szArgs);
