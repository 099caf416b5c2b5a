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
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rtl/System.h"
#include "vcl/Published.h"

class TComponent;

class TDfmProperty;

class TDfmValue {
public:
    enum Kind { Integer, String, Ident, Set, List, Binary, Collection };
    Kind kind = Integer;
    int line = 0;
    Int64 integer = 0;
    UnicodeString text;                           // String
    std::string ident;                            // Ident
    std::vector<std::string> set;                 // Set
    std::vector<UnicodeString> list;              // List (of strings)
    std::string binary;                           // Binary
    std::vector<std::vector<TDfmProperty>> items; // Collection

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

// Identifier values of the class library's constants (clBtnFace, crHandPoint, DEFAULT_CHARSET, ...).
bool IdentToInt(const std::string& ident, Int64& value);

// Raises EParserError "unknown <what> <ident>".
[[noreturn]] void RaiseUnknownIdent(const char* what, const std::string& ident);

// A property of an enumerated type: the value paired with the value's identifier in names;
// EParserError "unknown <what> <identifier>" for any other identifier.
template <class T>
T IdentValue(const TDfmValue& value, std::initializer_list<std::pair<const char*, T>> names, const char* what) {
    const std::string& ident = value.AsIdent();
    for (const auto& [name, result] : names)
        if (ident == name)
            return result;
    RaiseUnknownIdent(what, ident);
}

// A set property ([akTop, akRight]): the flags named in it, each paired with its name in flags.
// EParserError "a set expected" for another kind of value, "unknown <what> <identifier>" for a
// name that flags lacks.
unsigned SetFlags(const TDfmValue& value, std::initializer_list<std::pair<const char*, unsigned>> flags,
                  const char* what);

// ---- The class registry ----------------------------------------------------------------------------

using TControlFactory = std::function<TComponent*(TComponent* owner)>;
// Registers a class the form reader can create by name. The standard controls are registered.
void RegisterClass(const std::string& className, TControlFactory factory);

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
