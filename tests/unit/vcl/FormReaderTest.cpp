// The form description reader, fed from strings: the texts it reads, the errors it names (line and
// property), and the components it builds from a description on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rtl/CodePage.h"
#include "vcl/FormReader.h"
#include "vcl/Forms.h"
#include "vcl/StdCtrls.h"

namespace {

// message is the exact text expected from the parser, including its "Line N:" prefix.
struct ErrorRow {
    const char* name;
    std::string description;
    std::string message;
};

// The message of the EParserError that reading raises, or "" when it raises none.
template <class Read> std::string ParserMessage(Read read) {
    try {
        read();
    } catch (const EParserError& e) {
        // The message is UTF-16. It is converted so that rows can use plain UTF-8 literals.
        return Utf16ToUtf8(e.Message());
    }
    return "";
}

TEST(FormReaderTest, SyntaxErrorsNameTheLine) {
    const std::vector<ErrorRow> rows = {
        {"unterminated string at a line break", "object F: TForm\n  Caption = 'abc\n  Left = 1\nend\n",
         "Line 2: unterminated string"},
        {"a quote on a later line does not end a string", "object F: TForm\n  Caption = 'abc\n  Hint = 'x'\nend\n",
         "Line 2: unterminated string"},
        {"unterminated string at the end of the text", "object F: TForm\n  Left = 1\n  Caption = 'abc",
         "Line 3: unterminated string"},
        {"odd number of hex digits, named at the line of the brace",
         "object F: TForm\n  Data = {\n    0A1B\n    C\n  }\nend\n",
         "Line 2: binary data with an odd number of hexadecimal digits"},
        {"a letter that is no hex digit", "object F: TForm\n  Data = {\n    0A\n    1G\n  }\nend\n",
         "Line 4: a hexadecimal digit expected, found \"G\""},
        {"binary data without its brace", "object F: TForm\n  Data = { 0A",
         "Line 2: \"}\" expected, found the end of the text"},
        {"a hash without a code", "object F: TForm\n  Caption = 'a'#\nend\n",
         "Line 2: a character code expected after \"#\""},
        {"a code past 16 bits", "object F: TForm\n  Caption = #65536\nend\n",
         "Line 2: character code #65536 is out of range"},
        {"a plus without a string", "object F: TForm\n  Caption = 'a' +\n    1\nend\n",
         "Line 3: a string expected after \"+\""},
        {"a string that is not UTF-8", "object F: TForm\n  Caption = 'a\xFF'\nend\n",
         "Line 2: a string that is not valid UTF-8"},
        {"a property without \"=\"", "object F: TForm\n  Left 1\nend\n", "Line 2: \"=\" expected, found \"1\""},
        {"a sign without digits", "object F: TForm\n  Left = -\nend\n", "Line 2: \"-\" is not a valid number"},
        {"a value that is none", "object F: TForm\n  Left = ?\nend\n", "Line 2: a value expected, found \"?\""},
        {"an object without its end", "object F: TForm\n  Left = 1\n", "Line 3: \"end\" expected for object F"},
        {"text after the last end", "object F: TForm\nend\nobject G: TForm\nend\n",
         "Line 3: text after the last \"end\""},
        {"an object without its class", "object F TForm\nend\n", "Line 1: \":\" expected, found \"T\""},
        {"no object", "Left = 1\n", "Line 1: \"object\" expected, found \"L\""},
        {"a collection item without its end", "object F: TForm\n  Panels = <\n    item\n      Width = 1\n",
         "Line 5: \"end\" expected for a collection item"},
        {"a string list without its parenthesis", "object F: TForm\n  Lines.Strings = (\n    'a'\n",
         "Line 4: \")\" expected, found the end of the text"},
    };
    for (const ErrorRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The parsed object is discarded; only the message is compared.
        EXPECT_EQ(ParserMessage([&] { ParseFormDescription(row.description); }), row.message);
    }
}

struct TextRow {
    const char* name;
    std::string value;
    std::u16string text;
};

// A property's string value is made of 'quoted' UTF-8 pieces and #NNNN character codes, adjacent
// or joined by "+", over as many lines as it takes.
TEST(FormReaderTest, StringValuesJoinQuotedPiecesAndCharacterCodes) {
    // Codes are decimal: #13#10 gives CR LF, #00065 gives A, and a doubled quote inside quotes
    // gives one quote.
    const std::vector<TextRow> rows = {
        {"quoted UTF-8", "'Установить'", u"Установить"},
        {"a doubled quote is a quote", "'it''s'''", u"it's'"},
        {"an empty string", "''", u""},
        {"character codes", "#1059#1089#1090", u"Уст"},
        {"a code with leading zeros", "#00065", u"A"},
        {"pieces and codes adjacent", "'a'#1050'b'#13#10'c'", u"aКb\r\nc"},
        {"pieces joined by plus", "'ab' + 'cd'+#1050", u"abcdК"},
        {"pieces joined over lines", "'first ' +\n    'second ' +\n    #1090", u"first second т"},
    };
    for (const TextRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each value is set as Caption and followed by Left, so the line that Left gets shows how
        // many lines the value took.
        const TDfmObject form =
            ParseFormDescription("object F: TForm\n  Caption = " + row.value + "\n  Left = 7\nend\n");
        ASSERT_EQ(form.properties.size(), 2u);
        EXPECT_EQ(form.properties[0].value.AsString(), row.text);
        // The line count goes on behind a string of several lines.
        const int lines = 1 + static_cast<int>(std::count(row.value.begin(), row.value.end(), '\n'));
        EXPECT_EQ(form.properties[1].line, 2 + lines);
        EXPECT_EQ(form.properties[1].value.AsInteger(), 7);
    }
}

TEST(FormReaderTest, StringListItemsAreSeparatedByBlanksAndJoinedByPlus) {
    const TDfmObject form = ParseFormDescription(
        "\xEF\xBB\xBFobject F: TForm\n  Lines.Strings = (\n    'a'\n    'b' + 'c' #1050\n    #1050'd' )\nend\n");
    ASSERT_EQ(form.properties.size(), 1u);
    // A "+" joins pieces across blanks, but a blank without "+" starts a new item. So 'b' + 'c'
    // #1050 gives "bc" and "К", while #1050'd', with no blank, stays one item.
    EXPECT_EQ(form.properties[0].value.list, (std::vector<UnicodeString>{u"a", u"bc", u"К", u"Кd"}));
}

// A form to read descriptions into; ReadForm reads the resource of the class's name in capitals,
// which a test replaces.
class TTestForm : public TForm {
public:
    // The form has no owner. Each test keeps it on its own stack.
    TTestForm() : TForm(nullptr) {}
    void Read(const TPublishedTable& published) { ReadForm("TTestForm", published); }
};

// The handlers a description may name.
struct THandlers {
    // Counts calls, so that a bound OnClick can be shown to reach this object.
    int clicks = 0;
    void ButtonClick(TObject*) { ++clicks; }
};

struct ComponentErrorRow {
    const char* name;
    std::string description;
    std::string message;
};

TEST(FormReaderTest, ComponentErrorsNameTheLineAndTheProperty) {
    // Property errors name the line of the property and, after the class, the property path as
    // written. Class and field errors name the line of the object header.
    const std::vector<ComponentErrorRow> rows = {
        {"an unknown class", "object F: TTestForm\n  object X: TNoSuchControl\n  end\nend\n",
         "Line 2: class TNoSuchControl not found"},
        {"an unknown property of the form", "object F: TTestForm\n  Left = 1\n  Bogus = 1\nend\n",
         "Line 3: class TTestForm has no property \"Bogus\""},
        {"an unknown property of a nested control",
         "object F: TTestForm\n  object P: TPanel\n    object B: TButton\n      Width = 5\n      Font.Bogus = 1\n    "
         "end\n  end\nend\n",
         "Line 5: class TButton has no property \"Font.Bogus\""},
        {"an unknown handler", "object F: TTestForm\n  object B: TButton\n    OnClick = NoSuchClick\n  end\nend\n",
         "Line 3: no published handler \"NoSuchClick\" for B.OnClick"},
        {"a handler of another kind than its event",
         "object F: TTestForm\n  object B: TButton\n    OnMouseMove = ButtonClick\n  end\nend\n",
         "Line 3: handler \"ButtonClick\" does not fit event TButton.OnMouseMove"},
        {"a string for an integer", "object F: TTestForm\n  object B: TButton\n    Left = '1'\n  end\nend\n",
         "Line 3: property TButton.Left: an integer expected, found a string"},
        {"an integer for a string", "object F: TTestForm\n  Caption =\n    12\nend\n",
         "Line 2: property TTestForm.Caption: a string expected, found an integer"},
        {"an integer for a truth value", "object F: TTestForm\n  object B: TButton\n    Visible = 1\n  end\nend\n",
         "Line 3: property TButton.Visible: True or False expected, found an integer"},
        {"a set for an identifier", "object F: TTestForm\n  Position = [poDesigned]\nend\n",
         "Line 2: property TTestForm.Position: an identifier expected, found a set"},
        {"an unknown alignment", "object F: TTestForm\n  object P: TPanel\n    Align = alSideways\n  end\nend\n",
         "Line 3: property TPanel.Align: unknown alignment alSideways"},
        {"an identifier for a set", "object F: TTestForm\n  object P: TPanel\n    Anchors = akLeft\n  end\nend\n",
         "Line 3: property TPanel.Anchors: a set expected"},
        {"an unknown anchor", "object F: TTestForm\n  object P: TPanel\n    Anchors = [akLeft, akMiddle]\n  end\nend\n",
         "Line 3: property TPanel.Anchors: unknown anchor akMiddle"},
        {"an unknown position", "object F: TTestForm\n  Position = poNowhere\nend\n",
         "Line 2: property TTestForm.Position: unknown position poNowhere"},
        {"a string for a string list", "object F: TTestForm\n  object M: TMemo\n    Lines.Strings = 'a'\n  end\nend\n",
         "Line 3: property TMemo.Lines.Strings: a string list expected"},
        {"a published field of another class", "object F: TTestForm\n  object Label1: TButton\n  end\nend\n",
         "Line 2: published field Label1 is not of class TButton"},
        {"controls inside a control that holds none",
         "object F: TTestForm\n  object L: TLabel\n    object B: TButton\n    end\n  end\nend\n",
         "Line 2: TLabel cannot hold controls"},
        {"a description of another class", "object F: TOtherForm\nend\n",
         "Line 1: the description is of class TOtherForm, not TTestForm"},
    };
    for (const ComponentErrorRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new form, handler object and label field, so nothing read in one row
        // carries over to the next.
        TLabel* label = nullptr;
        THandlers handlers;
        TTestForm form;
        // The override supplies the description under the capitalised name that Read asks for. It
        // is cleared after every row.
        SetResourceOverride("TTESTFORM", row.description);
        EXPECT_EQ(ParserMessage([&] {
                      // Label1 is published as a TLabel field, so a description that declares
                      // Label1 as a TButton must be refused. ButtonClick is the only handler a
                      // description can name.
                      form.Read({{PublishedField("Label1", label)},
                                 {PublishedMethod("ButtonClick", &handlers, &THandlers::ButtonClick)}});
                  }),
                  row.message);
        ClearResourceOverrides();
    }
}

TEST(FormReaderTest, BuildsTheControlsFillsTheFieldsAndBindsTheHandlers) {
    TTestForm form;
    TButton* button = nullptr;
    TLabel* label = nullptr;
    THandlers handlers;
    SetResourceOverride("TTESTFORM", "object Form1: TTestForm\n"
                                     "  Caption = #1060'orm'\n"
                                     "  object Panel: TPanel\n"
                                     "    object Button1: TButton\n"
                                     "      Caption = 'Go' + ' ' +\n"
                                     "        #1044#1072\n"
                                     "      OnClick = Button1Click\n"
                                     "    end\n"
                                     "    object Label1: TLabel\n"
                                     "      Caption = 'it''s'\n"
                                     "    end\n"
                                     "  end\n"
                                     "end\n");
    // Fields are filled by component name, so button and label point at the controls created for
    // Button1 and Label1.
    form.Read({{PublishedField("Button1", button), PublishedField("Label1", label)},
               {PublishedMethod("Button1Click", &handlers, &THandlers::ButtonClick)}});
    ClearResourceOverrides();

    EXPECT_EQ(form.Name(), u"Form1");
    EXPECT_EQ(form.Caption(), u"Фorm");
    ASSERT_NE(button, nullptr);
    ASSERT_NE(label, nullptr);
    // The pieces 'Go' + ' ' + #1044#1072 span two lines and join into one caption.
    EXPECT_EQ(button->Caption(), u"Go Да");
    EXPECT_EQ(label->Caption(), u"it's");
    ASSERT_TRUE(button->OnClick);
    // OnClick must be bound to the handlers object, so calling it with the button raises clicks to
    // 1.
    button->OnClick(button);
    EXPECT_EQ(handlers.clicks, 1);
}

TEST(FormReaderTest, AMissingResourceIsNamed) {
    TTestForm form;
    // The resource is marked absent, so Read raises EResNotFound rather than a parser error.
    SetResourceAbsent("TTESTFORM");
    try {
        form.Read({});
        // Reached only if Read returns without throwing.
        ADD_FAILURE() << "no exception";
    } catch (const EResNotFound& e) {
        EXPECT_EQ(Utf16ToUtf8(e.Message()), "Resource TTESTFORM not found");
    }
    ClearResourceOverrides();
}

} // namespace
