/*
 * Reads form descriptions. Text in the object/property/end notation is parsed into a TDfmObject
 * tree. ReadComponents then creates the registered classes, applies the properties, binds "On"
 * events to published handlers and fills published fields. Only after the whole tree is built does
 * it call Loaded, on the root and then on each created component in creation order. Parse and
 * property errors become EParserError with the line number in front. One mutex guards both the
 * class registry and the resource overrides, through which tests can replace or hide a Qt
 * resource.
 */
#include "vcl/FormReader.h"

#include <QFile>
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>

#include "rtl/CodePage.h"
#include "rtl/SysUtils.h"
#include "vcl/Buttons.h"
#include "vcl/ComCtrls.h"
#include "vcl/Controls.h"
#include "vcl/ExtCtrls.h"
#include "vcl/StdCtrls.h"

namespace {

[[noreturn]] void Fail(int line, const std::string& what) {
    throw EParserError(Utf8ToUtf16("Line " + std::to_string(line) + ": " + what));
}

// A recursive-descent parser over a string_view, so the text must outlive it. m_pos is the cursor;
// m_line is advanced only by SkipSpace, which is the only place a newline can be passed, because
// quoted pieces refuse newlines. ParseRoot accepts exactly one top-level object, with nothing but
// blanks after its "end".
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    TDfmObject ParseRoot() {
        SkipSpace();
        TDfmObject root = ParseObject();
        SkipSpace();
        if (m_pos < m_text.size())
            Fail(m_line, "text after the last \"end\"");
        return root;
    }

private:
    void SkipSpace() {
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c == '\n')
                ++m_line;
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                ++m_pos;
            else
                break;
        }
    }

    bool AtEnd() const { return m_pos >= m_text.size(); }

    // Dots are allowed, so a dotted property name such as "Font.Height" reads as a single
    // identifier.
    static bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

    std::string Ident() {
        SkipSpace();
        std::size_t start = m_pos;
        while (!AtEnd() && IsIdentChar(m_text[m_pos]))
            ++m_pos;
        if (start == m_pos)
            Fail(m_line, std::string("an identifier expected, found ") + Found());
        return std::string(m_text.substr(start, m_pos - start));
    }

    // Describes the current character for error messages, without consuming it.
    std::string Found() const {
        if (AtEnd())
            return "the end of the text";
        return std::string("\"") + m_text[m_pos] + "\"";
    }

    void Expect(char c) {
        SkipSpace();
        if (AtEnd() || m_text[m_pos] != c)
            Fail(m_line, std::string("\"") + c + "\" expected, found " + Found());
        ++m_pos;
    }

    // Matches whole words only and does not advance; callers skip the word's length themselves.
    // "objectId" is therefore not the keyword "object".
    bool PeekWord(std::string_view word) {
        SkipSpace();
        if (m_text.substr(m_pos, word.size()) != word)
            return false;
        std::size_t after = m_pos + word.size();
        return after >= m_text.size() || !IsIdentChar(m_text[after]);
    }

    TDfmObject ParseObject() {
        TDfmObject obj;
        obj.line = m_line;
        if (!PeekWord("object"))
            Fail(m_line, "\"object\" expected, found " + Found());
        m_pos += 6;
        obj.name = Ident();
        Expect(':');
        obj.className = Ident();
        // Properties and nested objects may be mixed in any order until "end". Both keywords are
        // tested as whole words before a property is tried.
        for (;;) {
            SkipSpace();
            if (AtEnd())
                Fail(m_line, "\"end\" expected for object " + obj.name);
            if (PeekWord("end")) {
                m_pos += 3;
                return obj;
            }
            if (PeekWord("object")) {
                obj.children.push_back(ParseObject());
                continue;
            }
            obj.properties.push_back(ParseProperty());
        }
    }

    TDfmProperty ParseProperty() {
        TDfmProperty prop;
        prop.line = m_line;
        prop.name = Ident();
        Expect('=');
        prop.value = ParseValue();
        return prop;
    }

    TDfmValue ParseValue() {
        SkipSpace();
        TDfmValue v;
        v.line = m_line;
        if (AtEnd())
            Fail(m_line, "a value expected, found the end of the text");
        char c = m_text[m_pos];
        // The first character picks the kind: a quote or "#" starts a string, a sign or digit a
        // number, and "[", "(", "{" and "<" start a set, a list, binary data and a collection; a
        // letter or "_" starts an identifier.
        if (c == '\'' || c == '#') {
            v.kind = TDfmValue::String;
            v.text = ParseString();
        } else if (c == '-' || c == '+' || std::isdigit(static_cast<unsigned char>(c))) {
            ParseNumber(v);
        } else if (c == '[') {
            // "[akLeft, akTop]" gives the set {akLeft, akTop}, and "[]" gives an empty set. A
            // trailing comma fails, because Ident then meets "]".
            v.kind = TDfmValue::Set;
            ++m_pos;
            SkipSpace();
            if (!AtEnd() && m_text[m_pos] == ']') {
                ++m_pos;
            } else {
                for (;;) {
                    v.set.push_back(Ident());
                    SkipSpace();
                    if (!AtEnd() && m_text[m_pos] == ',') {
                        ++m_pos;
                        continue;
                    }
                    Expect(']');
                    break;
                }
            }
        } else if (c == '(') {
            // Items are strings separated by blanks. ParseString stops at blanks not followed by
            // "+", so each quoted item becomes its own element.
            v.kind = TDfmValue::List;
            ++m_pos;
            for (;;) {
                SkipSpace();
                if (AtEnd())
                    Fail(m_line, "\")\" expected, found the end of the text");
                if (m_text[m_pos] == ')') {
                    ++m_pos;
                    break;
                }
                v.list.push_back(ParseString());
            }
        } else if (c == '{') {
            // Hex digits may be spread over blanks and lines and are paired into bytes, so "{0A
            // FF}" gives two bytes, 0x0A and 0xFF. The errors for a missing "}" or an odd digit
            // count report the line where the value began.
            v.kind = TDfmValue::Binary;
            ++m_pos;
            std::string hex;
            for (;;) {
                SkipSpace();
                if (AtEnd())
                    Fail(v.line, "\"}\" expected, found the end of the text");
                char h = m_text[m_pos];
                if (h == '}') {
                    ++m_pos;
                    break;
                }
                if (!std::isxdigit(static_cast<unsigned char>(h)))
                    Fail(m_line, std::string("a hexadecimal digit expected, found \"") + h + "\"");
                hex += h;
                ++m_pos;
            }
            if (hex.size() % 2)
                Fail(v.line, "binary data with an odd number of hexadecimal digits");
            for (std::size_t i = 0; i < hex.size(); i += 2)
                v.binary += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        } else if (c == '<') {
            // Each "item ... end" inside "< >" becomes one list of properties, parsed like an
            // object's properties but without nested objects.
            v.kind = TDfmValue::Collection;
            ++m_pos;
            for (;;) {
                SkipSpace();
                if (AtEnd())
                    Fail(m_line, "\">\" expected, found the end of the text");
                if (m_text[m_pos] == '>') {
                    ++m_pos;
                    break;
                }
                if (!PeekWord("item"))
                    Fail(m_line, "\"item\" expected, found " + Found());
                m_pos += 4;
                std::vector<TDfmProperty> item;
                for (;;) {
                    SkipSpace();
                    if (PeekWord("end")) {
                        m_pos += 3;
                        break;
                    }
                    if (AtEnd())
                        Fail(m_line, "\"end\" expected for a collection item");
                    item.push_back(ParseProperty());
                }
                v.items.push_back(std::move(item));
            }
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            v.kind = TDfmValue::Ident;
            v.ident = Ident();
        } else {
            Fail(m_line, "a value expected, found " + Found());
        }
        return v;
    }

    // The descriptions hold integers only; a fraction is read whole so that the error names it.
    void ParseNumber(TDfmValue& v) {
        std::size_t start = m_pos;
        if (m_text[m_pos] == '-' || m_text[m_pos] == '+')
            ++m_pos;
        while (!AtEnd() && (std::isdigit(static_cast<unsigned char>(m_text[m_pos])) || m_text[m_pos] == '.'))
            ++m_pos;
        std::string s(m_text.substr(start, m_pos - start));
        std::size_t used = 0;
        try {
            // stoll stops at the first "." or other non-digit, so "1.5" uses 1 of 3 characters and
            // fails with its full text. A lone "-" and an out-of-range value throw, which also
            // ends in that error. "+5" is accepted as 5.
            v.integer = std::stoll(s, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != s.size())
            Fail(m_line, "\"" + s + "\" is not a valid number");
        v.kind = TDfmValue::Integer;
    }

    // 'quoted' and #code pieces, directly adjacent or joined by "+" (possibly over several lines).
    // Pieces separated by blanks alone are separate strings, as the items of a string list are.
    UnicodeString ParseString() {
        UnicodeString out;
        bool first = true;
        for (;;) {
            // Blanks are skipped freely before the first piece only. After a piece they are
            // skipped only when a "+" follows; otherwise the position and the line are restored,
            // so "'a' + 'b'" gives "ab" while "'a' 'b'" in a list gives two strings.
            if (first) {
                SkipSpace();
                first = false;
            } else if (!AtEnd() && m_text[m_pos] != '\'' && m_text[m_pos] != '#') {
                const std::size_t save = m_pos;
                const int saveLine = m_line;
                SkipSpace();
                if (AtEnd() || m_text[m_pos] != '+') {
                    m_pos = save;
                    m_line = saveLine;
                    break;
                }
            }
            if (AtEnd())
                break;
            char c = m_text[m_pos];
            if (c == '\'') {
                ++m_pos;
                std::string raw;
                for (;;) {
                    // A quoted piece cannot run past the end of its line.
                    if (AtEnd() || m_text[m_pos] == '\n')
                        Fail(m_line, "unterminated string");
                    if (m_text[m_pos] == '\'') {
                        // A doubled quote is a literal quote, so 'it''s' reads as it's.
                        if (m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '\'') {
                            raw += '\'';
                            m_pos += 2;
                            continue;
                        }
                        ++m_pos;
                        break;
                    }
                    raw += m_text[m_pos++];
                }
                UnicodeString piece;
                // Each quoted piece must be valid UTF-8 on its own; #code pieces are added as
                // single UTF-16 units.
                if (!Utf8ToUtf16Strict(raw, piece))
                    Fail(m_line, "a string that is not valid UTF-8");
                out += piece;
            } else if (c == '#') {
                ++m_pos;
                std::size_t start = m_pos;
                while (!AtEnd() && std::isdigit(static_cast<unsigned char>(m_text[m_pos])))
                    ++m_pos;
                // Between 1 and 5 digits are taken, and the value may not exceed 0xFFFF, so
                // "#99999" is refused even though it fits the digit limit.
                if (start == m_pos || m_pos - start > 5)
                    Fail(m_line, "a character code expected after \"#\"");
                long code = std::stol(std::string(m_text.substr(start, m_pos - start)));
                if (code > 0xFFFF)
                    Fail(m_line, "character code #" + std::to_string(code) + " is out of range");
                out += static_cast<char16_t>(code);
            } else if (c == '+') {
                ++m_pos;
                SkipSpace();
                if (AtEnd() || (m_text[m_pos] != '\'' && m_text[m_pos] != '#'))
                    Fail(m_line, "a string expected after \"+\"");
            } else {
                // Any other character ends the string without consuming it, such as the ")"
                // closing a list.
                break;
            }
        }
        return out;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    int m_line = 1;
};

// Phrases for error messages, such as "an integer expected, found a string".
std::string KindName(TDfmValue::Kind kind) {
    switch (kind) {
    case TDfmValue::Integer:
        return "an integer";
    case TDfmValue::String:
        return "a string";
    case TDfmValue::Ident:
        return "an identifier";
    case TDfmValue::Set:
        return "a set";
    case TDfmValue::List:
        return "a string list";
    case TDfmValue::Binary:
        return "binary data";
    case TDfmValue::Collection:
        return "a collection";
    }
    return "a value";
}

// A value of the wrong kind for its property. The line and the property are added by the reader,
// which catches every error of a property's setter.
[[noreturn]] void WrongKind(const TDfmValue& v, TDfmValue::Kind wanted) {
    throw EParserError(Utf8ToUtf16(KindName(wanted) + " expected, found " + KindName(v.kind)));
}

// Guards both the class registry and the resource overrides.
std::mutex g_registryMutex;

template <class T> TControlFactory Factory() {
    return [](TComponent* owner) -> TComponent* { return new T(owner); };
}

std::map<std::string, TControlFactory>& Registry() {
    // Built on first use with the built-in classes; RegisterClass may add entries or replace
    // these.
    static std::map<std::string, TControlFactory> registry = {
        {"TPanel", Factory<TPanel>()}, {"TLabel", Factory<TLabel>()},         {"TSpeedButton", Factory<TSpeedButton>()},
        {"TEdit", Factory<TEdit>()},   {"TButton", Factory<TButton>()},       {"TCheckBox", Factory<TCheckBox>()},
        {"TMemo", Factory<TMemo>()},   {"TStatusBar", Factory<TStatusBar>()},
    };
    return registry;
}

// An override without a value makes the resource absent.
std::map<std::string, std::optional<std::string>>& ResourceOverrides() {
    static std::map<std::string, std::optional<std::string>> overrides;
    return overrides;
}

// Returns a copy of the factory, so the caller runs it without holding the lock. An unknown class
// gives an empty function.
TControlFactory FindClass(const std::string& name) {
    std::lock_guard lock(g_registryMutex);
    auto it = Registry().find(name);
    return it == Registry().end() ? TControlFactory{} : it->second;
}

void ApplyProperties(TComponent* component, const TDfmObject& object, const TPublishedTable& published) {
    for (const TDfmProperty& p : object.properties) {
        // A property counts as an event only if its name is longer than "On", starts with "On",
        // and has a bare identifier as its value, as in "OnClick = ButtonClick". Any other "On..."
        // entry goes to SetProperty like a normal property.
        bool isEvent = p.name.size() > 2 && p.name.compare(0, 2, "On") == 0 && p.value.kind == TDfmValue::Ident;
        if (isEvent) {
            const TPublishedMethod* method = nullptr;
            // When several published methods share the name, the last one wins.
            for (const auto& m : published.methods)
                if (m.name == p.value.ident)
                    method = &m;
            if (!method)
                Fail(p.line, "no published handler \"" + p.value.ident + "\" for " + object.name + "." + p.name);
            // The handler's kind picks the binder. A false result means the class has no event of
            // that name for that handler kind.
            bool bound = method->kind == TPublishedMethod::Notify
                             ? component->SetEventNotify(p.name, method->notify)
                             : component->SetEventMouseMove(p.name, method->mouseMove);
            if (!bound)
                Fail(p.line, "handler \"" + p.value.ident + "\" does not fit event " + object.className + "." + p.name);
            continue;
        }
        bool known;
        // A setter's Exception is raised again with the line, the class and the property in front.
        // Other exception types pass through unchanged.
        try {
            known = component->SetProperty(p.name, p.value);
        } catch (const Exception& e) {
            // A value the setter refuses: its own words, behind the line and the property.
            Fail(p.line, "property " + object.className + "." + p.name + ": " + Utf16ToUtf8(e.Message()));
        }
        if (!known)
            Fail(p.line, "class " + object.className + " has no property \"" + p.name + "\"");
    }
}

// Walks the tree depth first. Every component, however deeply nested, is created with root as its
// owner and parented to the windowed control that encloses it. For each child the order is:
// create, record, name, parent, properties, published fields, then its own children.
void ReadChildren(TComponent* root, TWinControl* parent, const TDfmObject& object, const TPublishedTable& published,
                  std::vector<TComponent*>& created) {
    for (const TDfmObject& child : object.children) {
        TControlFactory factory = FindClass(child.className);
        if (!factory)
            Fail(child.line, "class " + child.className + " not found");
        TComponent* component = factory(root);
        // Recorded at once. Because root owns each component, one created before a later failure
        // stays with root and is destroyed with it.
        created.push_back(component);
        component->SetName(Utf8ToUtf16(child.name));
        if (auto* control = dynamic_cast<TControl*>(component))
            control->SetParent(parent);
        ApplyProperties(component, child, published);
        // Every published field with the child's name is assigned. assign returns false when the
        // component is not of the field's class.
        for (const auto& field : published.fields) {
            if (field.name == child.name && !field.assign(component))
                Fail(child.line, "published field " + child.name + " is not of class " + child.className);
        }
        // Only windowed controls may hold nested objects.
        if (!child.children.empty()) {
            auto* container = dynamic_cast<TWinControl*>(component);
            if (!container)
                Fail(child.line, child.className + " cannot hold controls");
            ReadChildren(root, container, child, published, created);
        }
    }
}

} // namespace

// Each As accessor accepts only its own kind and throws EParserError otherwise; the reader adds
// the line and the property to that message.
Int64 TDfmValue::AsInteger() const {
    if (kind != Integer)
        WrongKind(*this, Integer);
    return integer;
}

// Only the exact, case-sensitive identifiers True and False are accepted; numbers and other
// spellings are refused.
bool TDfmValue::AsBoolean() const {
    if (kind == Ident && ident == "True")
        return true;
    if (kind == Ident && ident == "False")
        return false;
    throw EParserError(Utf8ToUtf16("True or False expected, found " + KindName(kind)));
}

const UnicodeString& TDfmValue::AsString() const {
    if (kind != String)
        WrongKind(*this, String);
    return text;
}

const std::string& TDfmValue::AsIdent() const {
    if (kind != Ident)
        WrongKind(*this, Ident);
    return ident;
}

TDfmObject ParseFormDescription(std::string_view text) {
    // A leading UTF-8 byte-order mark is skipped.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    return Parser(text).ParseRoot();
}

// Maps named colour, cursor and charset constants to their values, and returns false for any other
// name. System colours arrive as negative numbers, because TColor is a signed 32-bit type.
bool IdentToInt(const std::string& ident, Int64& value) {
    static const std::map<std::string, Int64> table = {
        {"clBlack", clBlack},
        {"clMaroon", clMaroon},
        {"clGreen", clGreen},
        {"clNavy", clNavy},
        {"clPurple", clPurple},
        {"clBlue", clBlue},
        {"clRed", clRed},
        {"clYellow", clYellow},
        {"clWhite", clWhite},
        {"clWindow", clWindow},
        {"clWindowText", clWindowText},
        {"clBtnFace", clBtnFace},
        {"clBtnText", clBtnText},
        {"crDefault", crDefault},
        {"crArrow", crArrow},
        {"crIBeam", crIBeam},
        {"crHandPoint", crHandPoint},
        {"DEFAULT_CHARSET", DEFAULT_CHARSET},
        {"RUSSIAN_CHARSET", RUSSIAN_CHARSET},
        {"ANSI_CHARSET", 0},
    };
    auto it = table.find(ident);
    if (it == table.end())
        return false;
    value = it->second;
    return true;
}

void RaiseUnknownIdent(const char* what, const std::string& ident) {
    throw EParserError(Utf8ToUtf16(std::string("unknown ") + what + " " + ident));
}

// ORs the named flags together, so with akLeft = 1 and akTop = 2, "[akLeft, akTop]" gives 3. A
// repeated name changes nothing, an empty set gives 0, and an unknown name raises an error naming
// what and the identifier.
unsigned SetFlags(const TDfmValue& value, std::initializer_list<std::pair<const char*, unsigned>> flags,
                  const char* what) {
    if (value.kind != TDfmValue::Set)
        throw EParserError(u"a set expected");
    unsigned result = 0;
    for (const std::string& ident : value.set) {
        const auto named =
            std::find_if(flags.begin(), flags.end(), [&](const auto& flag) { return ident == flag.first; });
        if (named == flags.end())
            RaiseUnknownIdent(what, ident);
        result |= named->second;
    }
    return result;
}

// Adds the class or replaces the existing factory of the same name.
void RegisterClass(const std::string& className, TControlFactory factory) {
    std::lock_guard lock(g_registryMutex);
    Registry()[className] = std::move(factory);
}

void ReadComponents(TComponent* root, const TDfmObject& description, const TPublishedTable& published) {
    ApplyProperties(root, description, published);
    std::vector<TComponent*> created;
    // First-level controls get root as their parent when root is a windowed control, and a null
    // parent otherwise.
    ReadChildren(root, dynamic_cast<TWinControl*>(root), description, published, created);
    // Loaded runs only once the whole tree has been read without error, first on root and then on
    // every created component in the order they were created.
    root->Loaded();
    for (TComponent* c : created)
        c->Loaded();
}

// An override is checked first, under the lock. An override without data reports the resource as
// absent without looking at the Qt resources. The lock is released before the file is read.
bool FindResourceData(const std::string& name, std::string& data) {
    {
        std::lock_guard lock(g_registryMutex);
        auto it = ResourceOverrides().find(name);
        if (it != ResourceOverrides().end()) {
            if (!it->second)
                return false;
            data = *it->second;
            return true;
        }
    }
    // Otherwise the data comes from the Qt resource system, under ":/" followed by the name.
    QFile file(QString::fromStdString(":/" + name));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray bytes = file.readAll();
    data.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    return true;
}

// Replaces any earlier override or absence for the name.
void SetResourceOverride(const std::string& name, const std::string& data) {
    std::lock_guard lock(g_registryMutex);
    ResourceOverrides()[name] = data;
}

// From now on FindResourceData returns false for this name, even if a Qt resource exists.
void SetResourceAbsent(const std::string& name) {
    std::lock_guard lock(g_registryMutex);
    ResourceOverrides()[name] = std::nullopt;
}

// Restores the Qt resources for every overridden name.
void ClearResourceOverrides() {
    std::lock_guard lock(g_registryMutex);
    ResourceOverrides().clear();
}
