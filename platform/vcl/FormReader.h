// The form description: a text of nested objects with properties, read into a tree, then into
// components.
//
// Format (one item per line, indentation free):
//   object Name: TClassName
//     Property = value
//     Sub.Property = value
//     object Child: TClassName ... end
//   end
// Values: integers (-11), identifiers (True, clBtnFace, FormShow), strings ('text' with '' for a
// quote, #1050 for a character code, pieces joined by juxtaposition or "+"; the file is UTF-8),
// sets ([akTop, akRight]), string lists (( 'line' 'line' )), binary data ({ 0A1B... }, any
// number of lines) and collections (< item Width = 500 end >).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/Controls.h"

class TDfmProperty;

class TDfmValue {
public:
    enum Kind { Integer, String, Ident, Set, List, Binary, Collection };
    Kind kind = Integer;
    int line = 0;
    Int64 integer = 0;
    UnicodeString text;                            // String
    std::string ident;                             // Ident
    std::vector<std::string> set;                  // Set
    std::vector<UnicodeString> list;               // List (of strings)
    std::string binary;                            // Binary
    std::vector<std::vector<TDfmProperty>> items;  // Collection

    // Typed reads; each raises EParserError naming the line when the value has another kind.
    Int64 AsInteger() const;
    bool AsBoolean() const;
    const UnicodeString& AsString() const;
    const std::string& AsIdent() const;
};

class TDfmProperty {
public:
    std::string name;
    TDfmValue value;
    int line = 0;
};

class TDfmObject {
public:
    std::string name;
    std::string className;
    int line = 0;
    std::vector<TDfmProperty> properties;
    std::vector<TDfmObject> children;
};

// Raises EParserError "Line N: ..." on the first error.
TDfmObject ParseFormDescription(std::string_view text);

// Identifier values of the class library's enumerations and constants (clBtnFace, alTop, ...).
bool IdentToInt(const std::string& ident, Int64& value);

// ---- The class registry and the published table ----------------------------------------------------

using TControlFactory = std::function<TComponent*(TComponent* owner)>;
// Registers a class the form reader can create by name. The standard controls are registered.
void RegisterClass(const std::string& className, TControlFactory factory);

struct TPublishedField {
    std::string name;
    std::function<bool(TComponent*)> assign;  // false when the component is of the wrong class
};

struct TPublishedMethod {
    enum Kind { Notify, MouseMove };
    std::string name;
    Kind kind;
    TNotifyEvent notify;
    TMouseMoveEvent mouseMove;
};

struct TPublishedTable {
    std::vector<TPublishedField> fields;
    std::vector<TPublishedMethod> methods;
};

template <class C>
TPublishedField PublishedField(const char* name, C*& field) {
    return {name, [&field](TComponent* c) {
                C* typed = dynamic_cast<C*>(c);
                if (!typed) return false;
                field = typed;
                return true;
            }};
}

template <class F>
TPublishedMethod PublishedMethod(const char* name, F* self, void (F::*method)(TObject*)) {
    return {name, TPublishedMethod::Notify, [self, method](TObject* s) { (self->*method)(s); }, {}};
}

template <class F>
TPublishedMethod PublishedMethod(const char* name, F* self, void (F::*method)(TObject*, TShiftState, int, int)) {
    return {name, TPublishedMethod::MouseMove, {},
            [self, method](TObject* s, TShiftState sh, int x, int y) { (self->*method)(s, sh, x, y); }};
}

// Creates the components of the description's children under root, sets the properties of root
// and of every component, fills the published fields and binds the events by handler name.
void ReadComponents(TComponent* root, const TDfmObject& description, const TPublishedTable& published);

// ---- Resources ----------------------------------------------------------------------------------------

// The raw-data resource of that name (the build embeds them with Qt's resource system); false when
// there is none.
bool FindResourceData(const std::string& name, std::string& data);
// Test seams: a resource text that replaces the embedded one, or a resource made absent, so that
// FindResourceData finds none by that name. ClearResourceOverrides() restores the embedded ones.
void SetResourceOverride(const std::string& name, const std::string& data);
void SetResourceAbsent(const std::string& name);
void ClearResourceOverrides();
