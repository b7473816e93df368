/*
 * Wraps a libyaml parser and the document it loaded behind CXelYamlImpl, and gives checked,
 * 1-based access to the document's nodes plus a YAML-to-JSON writer. Calls go in this order: Open,
 * then SetInputFile or SetInputText, then Load, after which GetRoot and the node accessors read
 * the document; Close or the destructor frees the document and the parser. A failed Load and each
 * refused access by the scalar, sequence and mapping accessors are recorded in one shared
 * XelErrorInfo, so callers check for a null or zero result and then GetErrorCode. Node pointers
 * belong to the document and stop being valid at the next Load, Open or Close.
 */
#include "report/collector/yaml_document.h"

#include <strings.h>
#include <yaml.h>

#include <cstdio>
#include <cstring>

#include "report/base/json.h"
#include "report/base/string8.h"
#include "report/base/text_file.h"

namespace {

// Opens a JSON array or object. A null name writes an unnamed token, as for an array element or
// the top value; any other name is written escaped.
void OpenContainer(CXelJsonEx& json, const char* name, int kind) {
    if (name == nullptr) {
        json.WriteToken(nullptr, kind);
    } else {
        json.WriteTokenEscaped(name, kind);
    }
}

}  // namespace

// Holds the libyaml state. m_bOpen and m_bDocument record which of m_parser and m_document are
// initialised, so each one is deleted at most once.
class CXelYamlImpl : public CXelObject {
public:
    ~CXelYamlImpl() override { Close(); }

    // Deletes only a document that Load completed, then clears the flag so a later Load or Close
    // does not delete it again.
    void FreeDocument() {
        if (m_bDocument) {
            yaml_document_delete(&m_document);
            m_bDocument = false;
        }
    }
    // Frees the document before the parser and empties the input text the parser was reading,
    // which leaves the object as it was when built; calling it again does nothing more.
    void Close() {
        FreeDocument();
        if (m_bOpen) {
            yaml_parser_delete(&m_parser);
            m_bOpen = false;
        }
        m_text.Empty();
    }

    bool m_bOpen = false;
    uint32_t m_nOptions = 0;  // kept for the caller; nothing reads it yet
    XelErrorInfo m_error;
    // The parser reads from this text until it is closed or given another input.
    CXelString8 m_text;
    yaml_parser_t m_parser{};
    yaml_document_t m_document{};
    bool m_bDocument = false;
};

CXelYaml::CXelYaml() : m_pImpl(new CXelYamlImpl()) {}

CXelYaml::~CXelYaml() { delete m_pImpl; }

// Closing first drops any earlier parser, document and input. If initialisation fails, it throws
// with m_bOpen still false, so later calls report XEL_E_YAML_NOT_OPEN.
void CXelYaml::Open(uint32_t options) {
    m_pImpl->Close();
    if (yaml_parser_initialize(&m_pImpl->m_parser) == 0) XelThrow(XEL_E_YAML_INIT, 0, nullptr);
    m_pImpl->m_bOpen = true;
    m_pImpl->m_nOptions = options;
}

void CXelYaml::SetInputFile(const char* path) {
    if (!m_pImpl->m_bOpen) XelThrow(XEL_E_YAML_NOT_OPEN, 0, nullptr);
    CXelString8 text;
    try {
        CXelTextFile file;
        file.ReadAll(text, path, 0);
    } catch (CXelException& e) {
        // A read failure is thrown again as XEL_E_YAML_INPUT with the path, and the file error is
        // kept as its inner info.
        XelErrorInfo* inner = e.m_pInfo;
        XelThrowWrapped(inner, XEL_E_YAML_INPUT, 0, path);
    }
    // SetInputText copies the local text into m_text, so the local may go out of scope after this
    // call.
    SetInputText(text.c_str(), text.GetLength());
}

void CXelYaml::SetInputText(const char* text, int64_t length) {
    if (!m_pImpl->m_bOpen) XelThrow(XEL_E_YAML_NOT_OPEN, 0, nullptr);
    // libyaml takes its input once per parser: a second input needs a fresh parser.
    if (m_pImpl->m_parser.read_handler != nullptr) Open(m_pImpl->m_nOptions);
    // A null text gives an empty input of length zero, whatever length says. The copy in m_text
    // has to outlive parsing, because libyaml keeps only a pointer to the string.
    m_pImpl->m_text.AssignBytes(text == nullptr ? "" : text, text == nullptr ? 0 : length);
    yaml_parser_set_encoding(&m_pImpl->m_parser, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&m_pImpl->m_parser,
                                 reinterpret_cast<const unsigned char*>(m_pImpl->m_text.c_str()),
                                 static_cast<size_t>(m_pImpl->m_text.GetLength()));
}

bool CXelYaml::Load() {
    XelErrorInfo& err = m_pImpl->m_error;
    if (!m_pImpl->m_bOpen) {
        err.Set(XEL_E_YAML_NOT_OPEN, 0, nullptr);
        return false;
    }
    // Freeing here makes every node pointer taken from the previous document invalid.
    m_pImpl->FreeDocument();
    if (yaml_parser_load(&m_pImpl->m_parser, &m_pImpl->m_document) == 0) {
        // libyaml has freed the partial document itself.
        const yaml_parser_t& p = m_pImpl->m_parser;
        char text[kXelErrorTextSize];
        snprintf(text, sizeof(text), "%s (ln %lu,col %lu)", p.problem != nullptr ? p.problem : "YAML error",
                 static_cast<unsigned long>(p.problem_mark.line + 1),
                 static_cast<unsigned long>(p.problem_mark.column + 1));
        err.Set(XEL_E_YAML_SYNTAX, static_cast<uint32_t>(p.error), text);
        return false;
    }
    m_pImpl->m_bDocument = true;
    return true;
}

void CXelYaml::Close() { m_pImpl->Close(); }

// Null until a Load succeeds; no error is recorded here.
XelYamlNode* CXelYaml::GetRoot() {
    if (!m_pImpl->m_bDocument) return nullptr;
    return yaml_document_get_root_node(&m_pImpl->m_document);
}

// No error is recorded here; a null result is left for the caller to handle.
XelYamlNode* CXelYaml::GetNode(int index) {
    if (!m_pImpl->m_bDocument) return nullptr;
    return yaml_document_get_node(&m_pImpl->m_document, index);
}

XelErrorInfo& CXelYaml::GetErrorInfo() { return m_pImpl->m_error; }

int32_t CXelYaml::GetErrorCode() const { return m_pImpl->m_error.m_nCode; }

// The text is the node's 1-based start position. A null node leaves the text empty, so only the
// code says what failed.
void CXelYaml::SetNodeError(const XelYamlNode* node, int32_t code, uint32_t sub) {
    char text[64];
    if (node != nullptr) {
        snprintf(text, sizeof(text), "ln %lu,col %lu", static_cast<unsigned long>(node->start_mark.line + 1),
                 static_cast<unsigned long>(node->start_mark.column + 1));
    } else {
        text[0] = '\0';
    }
    m_pImpl->m_error.Set(code, sub, text);
}

// A null node gives XEL_YAML_NONE; any other result is libyaml's node type as it stands.
int CXelYaml::GetNodeType(const XelYamlNode* node) { return node == nullptr ? int{XEL_YAML_NONE} : static_cast<int>(node->type); }

const char* CXelYaml::GetScalar(const XelYamlNode* node) {
    if (node == nullptr) {
        SetNodeError(node, XEL_E_YAML_NO_NODE, 0);
        return nullptr;
    }
    if (node->type != YAML_SCALAR_NODE) {
        SetNodeError(node, XEL_E_YAML_NODE_TYPE, XEL_YAML_SCALAR);
        return nullptr;
    }
    // The returned text belongs to the document and lasts only until the next Load, Open or Close.
    return reinterpret_cast<const char*>(node->data.scalar.value);
}

int32_t CXelYaml::GetSequenceCount(const XelYamlNode* node) {
    if (node == nullptr) {
        SetNodeError(node, XEL_E_YAML_NO_NODE, 0);
        return 0;
    }
    if (node->type != YAML_SEQUENCE_NODE) {
        SetNodeError(node, XEL_E_YAML_NODE_TYPE, XEL_YAML_SEQUENCE);
        return 0;
    }
    // The difference between the item stack's top and start pointers is the number of items.
    return static_cast<int32_t>(node->data.sequence.items.top - node->data.sequence.items.start);
}

XelYamlNode* CXelYaml::GetSequenceItem(const XelYamlNode* node, int32_t index) {
    // Counting first records the null-node or wrong-type error, so the next check returns without
    // setting an error of its own.
    const int32_t count = GetSequenceCount(node);
    if (node == nullptr || node->type != YAML_SEQUENCE_NODE) return nullptr;
    // Indices run from 1 to count. Index 0 or count + 1 gives XEL_E_YAML_SEQUENCE_END, with the
    // index as sub-code, and loops use this to find their end.
    if (index < 1 || index > count) {
        SetNodeError(node, XEL_E_YAML_SEQUENCE_END, static_cast<uint32_t>(index));
        return nullptr;
    }
    // Items hold node ids, not pointers, so each one is looked up in the document.
    XelYamlNode* item = GetNode(node->data.sequence.items.start[index - 1]);
    if (item == nullptr) SetNodeError(node, XEL_E_YAML_NO_NODE, static_cast<uint32_t>(index));
    return item;
}

XelYamlNode* CXelYaml::GetMappingPair(const XelYamlNode* node, int32_t index, CXelString8& key) {
    // Emptying the key first means each failure, and each pair whose key is not a scalar, leaves
    // the key empty.
    key.Empty();
    if (node == nullptr) {
        SetNodeError(node, XEL_E_YAML_NO_NODE, 0);
        return nullptr;
    }
    if (node->type != YAML_MAPPING_NODE) {
        SetNodeError(node, XEL_E_YAML_NODE_TYPE, XEL_YAML_MAPPING);
        return nullptr;
    }
    const int32_t count = static_cast<int32_t>(node->data.mapping.pairs.top - node->data.mapping.pairs.start);
    if (index < 1 || index > count) {
        SetNodeError(node, XEL_E_YAML_MAPPING_END, static_cast<uint32_t>(index));
        return nullptr;
    }
    const yaml_node_pair_t& pair = node->data.mapping.pairs.start[index - 1];
    const XelYamlNode* keyNode = GetNode(pair.key);
    if (keyNode != nullptr && keyNode->type == YAML_SCALAR_NODE) {
        key.AssignBytes(reinterpret_cast<const char*>(keyNode->data.scalar.value),
                        static_cast<int64_t>(strlen(reinterpret_cast<const char*>(keyNode->data.scalar.value))));
    }
    XelYamlNode* value = GetNode(pair.value);
    if (value == nullptr) SetNodeError(node, XEL_E_YAML_NO_NODE, static_cast<uint32_t>(index));
    return value;
}

// Walks the pairs from 1 until GetMappingPair fails. Running past the last pair becomes
// XEL_E_YAML_NO_KEY, while any other failure keeps its own code. A null name never matches, so the
// search can only end in a failure.
XelYamlNode* CXelYaml::FindMappingValue(const XelYamlNode* node, const char* name) {
    CXelString8 key;
    for (int32_t i = 1;; ++i) {
        XelYamlNode* value = GetMappingPair(node, i, key);
        if (value == nullptr) {
            if (GetErrorCode() == XEL_E_YAML_MAPPING_END) SetNodeError(node, XEL_E_YAML_NO_KEY, 0);
            return nullptr;
        }
        if (name != nullptr && key.CompareNoCase(name) == 0) return value;
    }
}

bool CXelYaml::NodeToJson(CXelJsonEx& json, const XelYamlNode* node, const char* name) {
    // Each call starts a fresh budget that is shared by reference through the whole recursion, so
    // a subtree reached again through an alias is counted every time it is reached.
    int64_t budget = kXelYamlMaxNodes;
    return WriteJson(json, node, name, 0, budget);
}

bool CXelYaml::WriteJson(CXelJsonEx& json, const XelYamlNode* node, const char* name, int depth, int64_t& budget) {
    if (node == nullptr) {
        SetNodeError(node, XEL_E_YAML_NO_NODE, 0);
        return false;
    }
    // The top node is depth 0, so a node at depth 64 is refused. The budget is spent before a node
    // is written, so the 100001st node visited fails. Any failure stops the walk and leaves the
    // JSON partly written.
    if (depth >= kXelYamlMaxDepth || --budget < 0) {
        SetNodeError(node, XEL_E_YAML_TOO_LARGE, static_cast<uint32_t>(depth));
        return false;
    }
    switch (node->type) {
        case YAML_SCALAR_NODE:
            json.WriteString(name, reinterpret_cast<const char*>(node->data.scalar.value));
            return true;
        case YAML_SEQUENCE_NODE:
            OpenContainer(json, name, XEL_TOKEN_OPEN_ARRAY);
            for (int32_t i = 1; i <= GetSequenceCount(node); ++i) {
                if (!WriteJson(json, GetSequenceItem(node, i), nullptr, depth + 1, budget)) return false;
            }
            json.WriteToken(nullptr, XEL_TOKEN_CLOSE_ARRAY);
            return true;
        case YAML_MAPPING_NODE: {
            OpenContainer(json, name, XEL_TOKEN_OPEN_OBJECT);
            CXelString8 key;
            // The loop ends only when GetMappingPair fails, so a mapping written in full leaves
            // XEL_E_YAML_MAPPING_END in the error info.
            for (int32_t i = 1;; ++i) {
                const XelYamlNode* value = GetMappingPair(node, i, key);
                if (value == nullptr) {
                    // Any other code is a real failure that has already been recorded, and it is
                    // passed up.
                    if (GetErrorCode() != XEL_E_YAML_MAPPING_END) return false;
                    break;
                }
                // A member needs a name: a pair whose key is empty or no scalar is left
                // out rather than written as an unnamed member, which is no JSON.
                if (key.IsEmpty()) continue;
                if (!WriteJson(json, value, key.c_str(), depth + 1, budget)) return false;
            }
            json.WriteToken(nullptr, XEL_TOKEN_CLOSE_OBJECT);
            return true;
        }
        default:
            // Any other node type is refused with sub-code 0.
            SetNodeError(node, XEL_E_YAML_NODE_TYPE, 0);
            return false;
    }
}
