/*
 * Checks how a YAML definition text becomes a tree of classes, attribute values, file requests and
 * errors, through LoadDefinitionText and LoadDefinitionFile driving an IXelDefinitionTarget.
 * CTarget builds CRecorderClass objects from a fixed row table, hangs them in a CXelContext, and
 * records file requests and logged problems as strings, so every test compares plain strings. Load
 * wraps the call in Thrown, which yields the thrown error text, or an empty string when nothing is
 * thrown. The last tests drive CXelYaml directly in the order Open, SetInputText, Load, then query
 * nodes and read the last error.
 */
#include "report/collector/definition_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "report/base/error.h"
#include "report/base/json.h"
#include "report/base/string8.h"
#include "report/base/tests/test_util.h"
#include "report/collector/context.h"
#include "report/collector/xel_class.h"
#include "report/collector/yaml_document.h"

namespace {

using xeltest::TempDir;
using xeltest::Thrown;

// A class that keeps the attribute texts it is given; "Bad" fails its validation.
constexpr uint32_t kAttrItems = 1000;
constexpr uint32_t kAttrLabel = 1001;
// Attribute rows that FindAttribute searches; ids 1000 and 1001 are what SetAttribute recognises.
const XelAttributeRow kRecorderAttributes[] = {
    {0, "items", kAttrItems, 4, nullptr},
    {0, "label", kAttrLabel, 4, nullptr},
};

class CRecorderClass : public CXelClass {
public:
    CRecorderClass(CXelContext* context, const XelClassRow* row) : CXelClass(context, row) {}
    // Matches names without regard to case, so "LABEL" finds the "label" row; an unknown name
    // gives nullptr, which the loader logs (code 1322 in the Attributes test) and then carries on.
    const XelAttributeRow* FindAttribute(const char* name) override {
        for (const XelAttributeRow& r : kRecorderAttributes) {
            if (strcasecmp(r.name, name) == 0) return &r;
        }
        return nullptr;
    }
    void SetAttribute(uint32_t id, uintptr_t value) override {
        if (id == kAttrItems || id == kAttrLabel) {
            // The value is read as a C string and copied under a lower-case key, so a later
            // "LABEL" entry overwrites an earlier "label" one.
            m_attributes[id == kAttrItems ? "items" : "label"] = reinterpret_cast<const char*>(value);
            return;
        }
        CXelClass::SetAttribute(id, value);
    }
    void OnAttributesApplied() override { m_bApplied = true; }
    void Validate(XelErrorInfo& error) override {
        // 0x66 is the "Bad" row, so only that class fails validation; code 77 shows up in the log
        // as "DefY:77".
        if (GetId() == 0x66) error.Set(77, 0, "bad class");
    }
    std::map<std::string, std::string> m_attributes;
    bool m_bApplied = false;
};

// CreateClassByName matches these names without regard to case; row 0 is also the summary class.
const XelClassRow kRows[] = {
    {0, "Summary", 0x1, 0, 0, 0, nullptr}, {0, "Network", 0x600, 0, 0, 0, nullptr},
    {0, "Disks", 0x500, 0, 0, 0, nullptr}, {0, "Processes", 0x700, 0, 0, 0, nullptr},
    {0, "Bad", 0x66, 0, 0, 0, nullptr},
};

// Stands in for the context's registry, tree and file gathering.
class CTarget : public IXelDefinitionTarget {
public:
    CXelClass* CreateClassByName(const char* name) override {
        // Returning nullptr means the class is not offered here: the loader skips the entry
        // without logging it.
        if (strcmp(name, "Unavailable") == 0) return nullptr;
        for (const XelClassRow& r : kRows) {
            if (strcasecmp(r.name, name) == 0) return new CRecorderClass(&m_context, &r);
        }
        // Any other name throws; 4242 is 0x1092, so the text starts "Err=1092,NoSuchClass".
        XelThrow(4242, 0, name);
    }
    // The summary is added under no parent and becomes the top. The ClassTrees cases show it only
    // when the definition does not yield exactly one top-level class.
    CXelClass* CreateSummaryClass() override {
        CXelClass* summary = new CRecorderClass(&m_context, &kRows[0]);
        m_context.AddSubclass(nullptr, summary);
        return summary;
    }
    void AddClass(CXelClass* parent, CXelClass* cls) override { m_context.AddSubclass(parent, cls); }
    void AddFiles(const char* path, const char* folder) override {
        // A null folder means the path is mirrored; the record is "path -> folder" or "path ->
        // (mirror)".
        m_files.push_back(std::string(path) + " -> " + (folder == nullptr ? "(mirror)" : folder));
    }
    void LogProblem(const char* label, const XelErrorInfo& error) override {
        m_log.push_back(std::string(label) + ":" + std::to_string(error.m_nCode));
    }

    // The cast holds only because every class made here is a CRecorderClass.
    CRecorderClass* Top() const { return static_cast<CRecorderClass*>(m_context.GetTopClass()); }
    // Key names of the tree, depth first: "Summary(Network,Disks)".
    std::string Tree(CXelClass* cls = nullptr) const {
        if (cls == nullptr) cls = m_context.GetTopClass();
        // Empty when nothing was ever added, as after a failed file load.
        if (cls == nullptr) return "";
        std::string s = cls->GetNameText(XEL_NAME_KEY).c_str();
        CXelClass* child = cls->FindRelative(XEL_REL_FIRST_CHILD);
        if (child == nullptr) return s;
        s += "(";
        // Visits the siblings in order through XEL_REL_NEXT, giving each one its own recursive
        // subtree.
        for (bool first = true; child != nullptr; child = child->FindRelative(XEL_REL_NEXT), first = false) {
            if (!first) s += ",";
            s += Tree(child);
        }
        return s + ")";
    }

    CXelContext m_context{1};
    std::vector<std::string> m_files;
    std::vector<std::string> m_log;
};

std::string Load(const std::string& text, CTarget& target) {
    // An empty result means the load did not throw.
    return Thrown([&] { LoadDefinitionText(text.data(), static_cast<int64_t>(text.size()), target); });
}

TEST(DefinitionFile, ClassTrees) {
    struct Case {
        const char* yaml;
        const char* tree;
    } cases[] = {
        {"classes:\n  - class: Network\n", "Network"},
        {"classes:\n  - class: Network\n  - class: Disks\n", "Summary(Network,Disks)"},
        {"files: []\n", "Summary"},
        {"", "Summary"},
        {"CLASSES:\n  - Class: network\n    SubClasses:\n      - CLASS: Disks\n      - class: Processes\n",
         "Network(Disks,Processes)"},
        // A false condition drops the entry and its subclasses; a blank one holds.
        {"classes:\n  - class: Network\n    condition: os_family isnot linux\n    subclasses:\n"
         "      - class: Disks\n  - class: Processes\n    condition: ' '\n",
         "Summary(Processes)"},
        {"classes:\n  - class: Network\n    subclasses:\n      - class: Disks\n        condition: not os_family\n",
         "Network"},
        // A class the registry does not offer here is skipped.
        {"classes:\n  - class: Unavailable\n  - class: Disks\n", "Summary(Disks)"},
        {"classes:\n  - class: Network\n    subclasses:\n      - class: Disks\n        subclasses:\n"
         "          - class: Processes\n",
         "Network(Disks(Processes))"},
    };
    // A fresh target for each case keeps classes and logs from leaking between cases.
    for (const Case& c : cases) {
        CTarget target;
        EXPECT_EQ(Load(c.yaml, target), "") << c.yaml;
        EXPECT_EQ(target.Tree(), c.tree) << c.yaml;
        // Skipped classes and false conditions are not problems, so the log stays empty.
        EXPECT_TRUE(target.m_log.empty()) << c.yaml;
    }
}

// Every attribute value reaches SetAttribute as minified JSON text with each scalar quoted: [eth0,
// 1, 2.5, "a\"b"] becomes ["eth0","1","2.5","a\"b"].
TEST(DefinitionFile, Attributes) {
    CTarget target;
    ASSERT_EQ(Load("classes:\n"
                   "  - class: Network\n"
                   "    attributes:\n"
                   "      items: [eth0, 1, 2.5, \"a\\\"b\"]\n"
                   "      label: plain text\n"
                   "      nosuch: 1\n"
                   "      LABEL: { k: v, n: [x] }\n",
                   target),
              "");
    CRecorderClass* top = target.Top();
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->m_attributes["items"], "[\"eth0\",\"1\",\"2.5\",\"a\\\"b\"]");
    // The unknown attribute is logged and the ones after it still apply.
    EXPECT_EQ(top->m_attributes["label"], "{\"k\":\"v\",\"n\":[\"x\"]}");
    EXPECT_EQ(target.m_log, std::vector<std::string>{"DefY:1322"});
    // The class is told its attributes were applied even though one of them was logged as a
    // problem.
    EXPECT_TRUE(top->m_bApplied);
}

// A validation failure is logged, not thrown, and the class stays in the tree next to its sibling.
TEST(DefinitionFile, ValidationProblemKeepsTheClass) {
    CTarget target;
    ASSERT_EQ(Load("classes:\n  - class: Bad\n  - class: Disks\n", target), "");
    EXPECT_EQ(target.Tree(), "Summary(Bad,Disks)");
    EXPECT_EQ(target.m_log, std::vector<std::string>{"DefY:77"});
}

TEST(DefinitionFile, Files) {
    CTarget target;
    // Keys match without regard to case ("Files", "Location", "Paths"). An entry with a false
    // condition adds no paths.
    ASSERT_EQ(Load("Files:\n"
                   "  - paths: [/var/log/syslog, '/etc/*.conf']\n"
                   "  - Location: extra/etc\n"
                   "    Paths:\n      - /etc/hosts\n"
                   "  - condition: os_family is windows\n"
                   "    paths: [/never]\n"
                   "classes:\n  - class: Disks\n",
                   target),
              "");
    EXPECT_EQ(target.m_files, (std::vector<std::string>{"/var/log/syslog -> (mirror)", "/etc/*.conf -> (mirror)",
                                                        "/etc/hosts -> extra/etc"}));
    // File entries add no class, so the single class stays the top with no summary.
    EXPECT_EQ(target.Tree(), "Disks");
}

// Each case compares only the start of the thrown text: a code in hex, then either a position or
// the offending text.
TEST(DefinitionFile, Errors) {
    struct Case {
        const char* yaml;
        const char* thrown;  // start of the "Err=" text (codes in hex)
    } cases[] = {
        {"a: 1\nb: 2\nc: d: e\n", "Err=3e7.0x"},
        {"classes:\n  - attributes: {}\n", "Err=7e0,ln 2,col 5"},
        {"classes:\n  - class: [Network]\n", "Err=7e0,ln 2,col 5"},
        {"classes:\n  - class: Network\n    condition: [a]\n", "Err=7e1,ln 3,col 16"},
        {"files:\n  - condition: {a: b}\n    paths: [/x]\n", "Err=7e1,ln 2,col 16"},
        {"classes:\n  - class: Network\n    condition: os==CentOS\n", "Err=404,os==CentOS"},
        {"classes:\n  - class: Network\n    condition: os_family is 'Linux\n", "Err=401"},
        {"files:\n  - location: x\n", "Err=7e2,ln 2,col 5"},
        {"files:\n  - paths: [/a, '']\n", "Err=7e3,ln 2,col 17"},
        {"files:\n  - paths: [/a, [/b]]\n", "Err=3e9.0x1,ln 2,col 17"},
        {"files:\n  - paths: /a\n", "Err=3e9.0x2,ln 2,col 12"},
        {"- class: Network\n", "Err=3e9.0x3,ln 1,col 1"},
        {"classes:\n  - class: NoSuchClass\n", "Err=1092,NoSuchClass"},
        // Aliases can make a cycle of subclasses: it ends at the nesting limit.
        {"classes:\n  - &c\n    class: Network\n    subclasses: [*c]\n", "Err=7e4"},
    };
    for (const Case& c : cases) {
        CTarget target;
        std::string thrown = Load(c.yaml, target);
        // rfind at position 0 returns 0 only when thrown starts with the expected prefix.
        EXPECT_EQ(thrown.rfind(c.thrown, 0), 0u) << c.yaml << " threw " << thrown;
    }
}

// A failed parse reports XEL_E_YAML_SYNTAX, and its message ends with the position of the error.
TEST(DefinitionFile, SyntaxErrorPosition) {
    CXelYaml yaml;
    yaml.Open(0);
    const char* text = "a: 1\nb: 2\nc: d: e\n";
    yaml.SetInputText(text, static_cast<int64_t>(strlen(text)));
    EXPECT_FALSE(yaml.Load());
    EXPECT_EQ(yaml.GetErrorCode(), XEL_E_YAML_SYNTAX);
    std::string message = yaml.GetErrorInfo().m_szText;
    const std::string tail = " (ln 3,col 5)";
    // Guards the substr below, which needs a message longer than the tail.
    ASSERT_GE(message.size(), tail.size() + 1);
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
}

TEST(DefinitionFile, FromFile) {
    TempDir dir;
    // A UTF-8 byte-order mark is skipped.
    std::string path = dir.write("def.yaml", "\xEF\xBB\xBF" "classes:\n  - class: Processes\n");
    CTarget target;
    // The byte-order mark is skipped, so the single class becomes the top.
    EXPECT_EQ(Thrown([&] { LoadDefinitionFile(path.c_str(), target); }), "");
    EXPECT_EQ(target.Tree(), "Processes");
    CTarget missing;
    // A missing file throws 3e2 before any class is made, so no summary exists either.
    EXPECT_EQ(Thrown([&] { LoadDefinitionFile(dir.file("none.yaml").c_str(), missing); }).rfind("Err=3e2", 0), 0u);
    EXPECT_EQ(missing.Tree(), "");
}

TEST(YamlDocument, NodeAccess) {
    CXelYaml yaml;
    // Load and SetInputText both need Open first: Load returns false, while SetInputText throws
    // 3e0.
    EXPECT_FALSE(yaml.Load());
    EXPECT_EQ(yaml.GetErrorCode(), XEL_E_YAML_NOT_OPEN);
    EXPECT_EQ(Thrown([&] { yaml.SetInputText("a", 1); }).rfind("Err=3e0", 0), 0u);
    yaml.Open(0);
    const char* text = "top:\n  seq: [a, b]\n  map: {x: 1, y: ~, [k]: v}\n";
    yaml.SetInputText(text, static_cast<int64_t>(strlen(text)));
    ASSERT_TRUE(yaml.Load());
    XelYamlNode* root = yaml.GetRoot();
    ASSERT_EQ(yaml.GetNodeType(root), XEL_YAML_MAPPING);
    // Mapping keys are matched without regard to case: "TOP" finds "top".
    XelYamlNode* top = yaml.FindMappingValue(root, "TOP");
    XelYamlNode* seq = yaml.FindMappingValue(top, "seq");
    EXPECT_EQ(yaml.GetSequenceCount(seq), 2);
    // Sequence items are numbered from 1, so item 2 is "b".
    EXPECT_STREQ(yaml.GetScalar(yaml.GetSequenceItem(seq, 2)), "b");
    EXPECT_EQ(yaml.GetSequenceItem(seq, 3), nullptr);
    EXPECT_EQ(yaml.GetErrorCode(), XEL_E_YAML_SEQUENCE_END);
    EXPECT_EQ(yaml.GetErrorInfo().m_nSubCode, 3u);
    EXPECT_STREQ(yaml.GetErrorInfo().m_szText, "ln 2,col 8");
    // Asking a sequence for a scalar gives nullptr and a type error rather than throwing.
    EXPECT_EQ(yaml.GetScalar(seq), nullptr);
    EXPECT_EQ(yaml.GetErrorCode(), XEL_E_YAML_NODE_TYPE);
    EXPECT_EQ(yaml.GetScalar(nullptr), nullptr);
    EXPECT_EQ(yaml.GetErrorCode(), XEL_E_YAML_NO_NODE);
    XelYamlNode* map = yaml.FindMappingValue(top, "map");
    CXelString8 key;
    // Pairs are numbered from 1 as well; "~" comes back as its raw scalar text, not as a null.
    EXPECT_STREQ(yaml.GetScalar(yaml.GetMappingPair(map, 2, key)), "~");
    EXPECT_STREQ(key.c_str(), "y");
    // A key that is not a scalar still yields its value, but the key text comes back empty.
    EXPECT_NE(yaml.GetMappingPair(map, 3, key), nullptr);
    EXPECT_TRUE(key.IsEmpty());
    EXPECT_EQ(yaml.GetMappingPair(map, 4, key), nullptr);
    EXPECT_EQ(yaml.GetErrorCode(), XEL_E_YAML_MAPPING_END);
    EXPECT_EQ(yaml.FindMappingValue(map, "z"), nullptr);
    EXPECT_EQ(yaml.GetErrorCode(), XEL_E_YAML_NO_KEY);
    // The next document of a one-document stream is empty.
    ASSERT_TRUE(yaml.Load());
    EXPECT_EQ(yaml.GetRoot(), nullptr);
}

TEST(YamlDocument, NodeToJson) {
    CXelYaml yaml;
    yaml.Open(0);
    // NodeToJson quotes numbers, escapes the tab, and drops the pair whose key is empty.
    const char* text = "a: [1, {b: \"t\\tx\"}]\nc: plain\n\"\": dropped\n";
    yaml.SetInputText(text, static_cast<int64_t>(strlen(text)));
    ASSERT_TRUE(yaml.Load());
    CXelJsonEx json(XEL_JSON_TO_MEMORY | XEL_JSON_MINIFIED);
    ASSERT_TRUE(yaml.NodeToJson(json, yaml.GetRoot(), nullptr));
    json.Finish();
    EXPECT_STREQ(json.GetText().c_str(), "{\"a\":[\"1\",{\"b\":\"t\\tx\"}],\"c\":\"plain\"}");

    // An alias that holds its own ancestor is a cycle: refused, not followed forever.
    CXelYaml cyclic;
    cyclic.Open(0);
    const char* loop = "&a [x, *a]\n";
    cyclic.SetInputText(loop, static_cast<int64_t>(strlen(loop)));
    ASSERT_TRUE(cyclic.Load());
    CXelJsonEx out(XEL_JSON_TO_MEMORY | XEL_JSON_MINIFIED);
    // Following the alias back into its own ancestor fails with XEL_E_YAML_TOO_LARGE, so the depth
    // limit stops the cycle.
    EXPECT_FALSE(cyclic.NodeToJson(out, cyclic.GetRoot(), nullptr));
    EXPECT_EQ(cyclic.GetErrorCode(), XEL_E_YAML_TOO_LARGE);
    // A null node fails with XEL_E_YAML_NO_NODE even when a key name is given.
    EXPECT_FALSE(yaml.NodeToJson(out, nullptr, "x"));
    EXPECT_EQ(yaml.GetErrorCode(), XEL_E_YAML_NO_NODE);
}

}  // namespace
